// ppu-tool build: catalog JSON and DFU images in, signed package out.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "package_keys.h"
#include "ppu_builder.h"

namespace {

const char kUsage[] =
    "usage: ppu-tool build --catalog CATALOG.json --sign-key PRIVATE.pem --output NAME.ppu\n"
    "                      [--content-key-file KEY.hex] [--unchecked] IMAGE[=MEMBER]...\n"
    "\n"
    "Encrypts the catalog and the images with the content key and the initialisation\n"
    "vector of the output's file name, writes them as a ustar archive (catalog first,\n"
    "images in the order given) and appends the RSA-4096 signature. MEMBER is the name in\n"
    "the archive (default: the image's file name); it must be the catalog's \"File name\",\n"
    "optionally followed by \".enc\". The content key comes from --content-key-file, else\n"
    "from where the wizard finds it (PAVO_CONTENT_KEY_FILE, then content.key in\n"
    "~/.config/velt-firmware-upgrade/, then in /etc/velt-firmware-upgrade/). The package\n"
    "opens only under the file name it was built for.\n"
    "--unchecked skips the check that catalog and images fit together (for test fixtures).\n";

struct BuildOptions {
    std::string catalog;
    std::string signKey;
    std::string output;
    std::string contentKeyFile;
    bool unchecked = false;
    std::vector<std::string> images;
};

// 0 parsed, 1 help shown, 2 bad usage.
int ParseOptions(int argc, char** argv, BuildOptions* options) {
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](std::string* field) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ppu-tool build: %s needs a value\n", argument.c_str());
                return false;
            }
            *field = argv[++i];
            return true;
        };
        bool ok = true;
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (argument == "--catalog") {
            ok = value(&options->catalog);
        } else if (argument == "--sign-key") {
            ok = value(&options->signKey);
        } else if (argument == "--output") {
            ok = value(&options->output);
        } else if (argument == "--content-key-file") {
            ok = value(&options->contentKeyFile);
        } else if (argument == "--unchecked") {
            options->unchecked = true;
        } else if (argument.rfind("--", 0) == 0) {
            std::fprintf(stderr, "ppu-tool build: unknown option %s\n", argument.c_str());
            ok = false;
        } else {
            options->images.push_back(argument);
        }
        if (!ok) {
            return 2;
        }
    }
    if (options->catalog.empty() || options->signKey.empty() || options->output.empty()) {
        std::fputs("ppu-tool build: --catalog, --sign-key and --output are required\n\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    return 0;
}

std::string FileNameOf(const std::string& path) {
    const char* base = PpuBaseName(path.c_str());
    return base != nullptr ? base : std::string();
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "ppu-tool build: %s\n", message.c_str());
    return 1;
}

}  // namespace

int RunBuildCommand(int argc, char** argv) {
    BuildOptions options;
    if (int parsed = ParseOptions(argc, argv, &options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    const std::string baseName = FileNameOf(options.output);
    if (baseName.empty()) {
        return Fail("--output must name a file, not a folder");
    }

    PpuKeys keys;
    // Without --content-key-file, the key from where the wizard looks for it.
    if (PpuKeyResult rc = !options.contentKeyFile.empty()
                              ? ReadContentKeyFile(options.contentKeyFile.c_str(), keys.contentKey)
                              : load_content_key(keys.contentKey);
        rc != PpuKeyResult::Ok) {
        return Fail(PpuKeyResultText(rc));
    }

    std::vector<unsigned char> catalog;
    std::string why;
    if (!read_whole_file(options.catalog, &catalog, &why)) {
        return Fail("cannot read the catalog " + options.catalog + ": " + why);
    }
    std::vector<unsigned char> signKey;
    if (!read_whole_file(options.signKey, &signKey, &why)) {
        return Fail("cannot read the signing key " + options.signKey + ": " + why);
    }
    std::vector<PpuBuildImage> images;
    for (const std::string& argument : options.images) {
        const size_t equals = argument.find('=');
        PpuBuildImage image;
        const std::string path = argument.substr(0, equals);
        image.memberName =
            equals == std::string::npos ? FileNameOf(path) : argument.substr(equals + 1);
        if (!read_whole_file(path, &image.data, &why)) {
            return Fail("cannot read the image " + path + ": " + why);
        }
        images.push_back(std::move(image));
    }

    const std::string catalogText(catalog.begin(), catalog.end());
    std::string error;
    if (!options.unchecked && !CheckPpuBuildInput(catalogText, images, &error)) {
        return Fail(error);
    }
    std::string privatePem(signKey.begin(), signKey.end());
    Bytes package;
    const bool built = BuildPpuPackage(catalogText, images, keys.contentKey, baseName, privatePem,
                                       &package, &error);
    OPENSSL_cleanse(privatePem.data(), privatePem.size());
    OPENSSL_cleanse(signKey.data(), signKey.size());
    if (!built) {
        return Fail(error);
    }
    if (!WriteFileAtomically(options.output, package, &error)) {
        return Fail(error);
    }
    std::printf("%s: %zu bytes, %zu image(s), signed\n", options.output.c_str(), package.size(),
                images.size());
    return 0;
}

// ppu-tool build: catalog JSON and DFU images in, signed package out.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_rules.h"
#include "commands.h"
#include "package_keys.h"
#include "ppu_builder.h"

const char kBuildSynopsis[] =
    "usage: ppu-tool build --catalog CATALOG.json --sign-key PRIVATE.pem --output NAME.ppu\n"
    "                      [--content-key-file KEY.hex] [--unchecked] IMAGE[=MEMBER]...\n";
const char kBuildDescription[] =
    "Encrypts the catalog and the images with the content key and the initialisation\n"
    "vector of the output's file name, writes them as a ustar archive (catalog first,\n"
    "images in the order given) and appends the RSA-4096 signature. MEMBER is the name in\n"
    "the archive (default: the image's file name); it must be the catalog's \"File name\",\n"
    "optionally followed by \".enc\". The content key comes from --content-key-file, else\n"
    "from where the wizard finds it (PAVO_CONTENT_KEY_FILE, then content.key in\n"
    "~/.config/velt-firmware-upgrade/, then in /etc/velt-firmware-upgrade/). The package\n"
    "opens only under the file name it was built for. A catalog the wizard would refuse is\n"
    "refused with the wizard's reason; the catalog's format is described in\n"
    "docs/packages.md.\n";

// No option is marked required here. run_build_command checks the three file options itself and
// exits with status 2 when one is missing.
void add_build_options(CLI::App* command, BuildOptions* options) {
    command->add_option("--catalog", options->catalog, "the catalog (JSON) of the package")
        ->type_name("FILE");
    command
        ->add_option("--sign-key", options->sign_key,
                     "the maker's RSA-4096 private key (unencrypted PEM)")
        ->type_name("FILE");
    command
        ->add_option("--output", options->output,
                     "the package to write; its file name is part of the encryption")
        ->type_name("FILE");
    command
        ->add_option("--content-key-file", options->content_key_file,
                     "the content key (64 hex digits); default PAVO_CONTENT_KEY_FILE")
        ->type_name("FILE");
    command->add_flag("--unchecked", options->unchecked,
                      "skip every check of catalog and images (for broken test fixtures)");
    command->add_option("images", options->images, "IMAGE[=MEMBER]: the DFU images, in order");
}

namespace {

// When PpuBaseName finds no file name it returns null, and this gives an empty string.
// run_build_command treats that as an output naming a folder.
std::string FileNameOf(const std::string& path) {
    const char* base = PpuBaseName(path.c_str());
    return base != nullptr ? base : std::string();
}

// Every failure after the usage check exits with 1, which keeps it apart from the usage error's 2.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ppu-tool build: %s\n", message.c_str());
    return 1;
}

// Opens the package just made with the package library's reading pass (the signature is
// the one just made) and applies the wizard's rules for every terminal to it, so that what
// the wizard would refuse is never written. Empty when the wizard takes the package.
std::string wizard_refusal(const Bytes& package, const uint8_t key[kPpuKeyLength],
                           const std::string& base_name) {
    // The reading pass gets a copy, so nothing it does to its buffer can change the bytes that are
    // later written. The copy is wiped before it is freed.
    Bytes copy = package;
    PpuSource source{copy.data(), copy.size(), key, {}};
    // The initialisation vector comes from the output's base name, the same way the wizard
    // computes it. This is why the package opens only under the name it was built for.
    if (!ComputePpuIv(base_name.c_str(), source.iv)) {
        return "cannot compute the initialisation vector of " + base_name;
    }
    UniquePpuPackage opened(NewPpuPackage());
    if (!opened) {
        return PpuOpenResultText(PpuOpenResult::OutOfMemory);
    }
    size_t signed_length = 0;
    PpuOpenResult result = PpuOpenResult::Ok;
    std::string refusal;
    const int read = ReadPpuContents(&source, opened.get(), &signed_length, &result);
    // A read that reports success but no signed length is still a refusal. If the reading pass set
    // no result code, a general reason is given instead.
    if (read != kPpuOk || signed_length == 0) {
        refusal =
            std::string("the wizard would refuse the package: ") +
            (result != PpuOpenResult::Ok ? PpuOpenResultText(result) : "its reading pass failed");
    } else if (const CatalogVerdict verdict = judge_package(opened.get()); verdict.code != 0) {
        refusal = verdict.message;
    }
    opened.reset();
    OPENSSL_cleanse(copy.data(), copy.size());
    return refusal;
}

}  // namespace

int run_build_command(const BuildOptions& options) {
    // A missing required option is a usage error and exits with 2.
    if (options.catalog.empty() || options.sign_key.empty() || options.output.empty()) {
        std::fprintf(stderr,
                     "ppu-tool build: --catalog, --sign-key and --output are required\n\n%s"
                     "Run 'ppu-tool build --help' for its options.\n",
                     kBuildSynopsis);
        return 2;
    }
    const std::string base_name = FileNameOf(options.output);
    if (base_name.empty()) {
        return Fail("--output must name a file, not a folder");
    }

    PpuKeys keys;
    // Without --content-key-file, the key from where the wizard looks for it.
    if (PpuKeyResult rc = !options.content_key_file.empty()
                              ? ReadContentKeyFile(options.content_key_file.c_str(), keys.contentKey)
                              : load_content_key(keys.contentKey);
        rc != PpuKeyResult::Ok) {
        return Fail(PpuKeyResultText(rc));
    }

    std::vector<unsigned char> catalog;
    std::string why;
    if (!read_whole_file(options.catalog, &catalog, &why)) {
        return Fail("cannot read the catalog " + options.catalog + ": " + why);
    }
    std::vector<unsigned char> sign_key;
    if (!read_whole_file(options.sign_key, &sign_key, &why)) {
        return Fail("cannot read the signing key " + options.sign_key + ": " + why);
    }
    std::vector<PpuBuildImage> images;
    for (const std::string& argument : options.images) {
        // The argument is split at its first '='. "fw.dfu=FW.bin.enc" reads fw.dfu and stores it
        // as FW.bin.enc. With no '=', the whole argument is the path and the member name is its
        // file name.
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
    // --unchecked skips this check and also the wizard check after building.
    if (!options.unchecked && !CheckPpuBuildInput(catalogText, images, &error)) {
        return Fail(error);
    }
    std::string private_pem(sign_key.begin(), sign_key.end());
    Bytes package;
    const bool built = BuildPpuPackage(catalogText, images, keys.contentKey, base_name, private_pem,
                                       &package, &error);
    // The private key's bytes are wiped as soon as the build returns, whether it succeeded or not.
    OPENSSL_cleanse(private_pem.data(), private_pem.size());
    OPENSSL_cleanse(sign_key.data(), sign_key.size());
    if (!built) {
        return Fail(error);
    }
    if (!options.unchecked) {
        // The finished package is judged before anything reaches disk, so a package the wizard
        // would refuse never exists as a file.
        if (const std::string refusal = wizard_refusal(package, keys.contentKey, base_name);
            !refusal.empty()) {
            return Fail(refusal + " Nothing was written.");
        }
    }
    // The write is atomic, so a failed write leaves no partial package under the output name.
    if (!WriteFileAtomically(options.output, package, &error)) {
        return Fail(error);
    }
    std::printf("%s: %zu bytes, %zu image(s), signed\n", options.output.c_str(), package.size(),
                images.size());
    return 0;
}

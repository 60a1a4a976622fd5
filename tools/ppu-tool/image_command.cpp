// ppu-tool image: a firmware payload in, a DFU image out - the image header in front of the
// payload (or the payload's own header kept), the DFU suffix behind it. The CRC is the
// library's own routine, so an image made here passes the library's image check by
// construction.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "dfu/dfu_file.h"

namespace {

// Indexed by structured layout. Entry 0 is never read, because build_header accepts only layouts 1
// and 2.
constexpr std::size_t kStructuredHeaderLength[] = {0, 512, 1024};
constexpr std::size_t kLegacyHeaderLength = 512;
// What the DFU 1.1 standard and dfu-suffix write as bcdDFU.
constexpr std::uint16_t kSuffixBcdDfu = 0x0100;

// none means the payload already begins with its own header, so only the suffix is added.
enum class HeaderKind { none, structured, legacy };

// The checked form of ImageArguments. The *_given flags tell a value that was set apart from a
// default, and layout -1 stands for "not given" so that build_header can choose a default for each
// header kind.
struct ImageOptions {
    HeaderKind kind = HeaderKind::none;
    bool kind_given = false;
    long layout = -1;
    std::string firmware;
    std::string loader;
    bool header_word_given = false;
    std::uint32_t header_word = 0;
    bool bcd_device_given = false;
    std::uint16_t bcd_device = 0;
    // 0xFFFF is the default idProduct that the help text calls "any product".
    std::uint16_t product = 0xFFFF;
    std::uint16_t vendor = pavo::dfu::kVendorId;
    std::string payload;
    std::string output;
};

// Little-endian. The caller must make sure offset + 1 lies inside bytes, since the indexing is not
// checked.
void put_le16(std::vector<unsigned char>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<unsigned char>(value);
    bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void put_le32(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// A whole number in C notation ("0x2F3A", "510"), at most `limit`.
bool parse_number(const std::string& text, unsigned long limit, unsigned long* value) {
    // A sign is refused here because strtoul would accept one and wrap a negative value, turning
    // "-1" into a very large number.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x2F" is hex, a leading 0 is octal ("010" gives 8),
    // and anything else is decimal.
    unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    // errno catches overflow. end == text rejects input with no digits at all. *end != '\0'
    // rejects trailing text such as "12abc".
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

// Dotted decimal parts, each of one to three digits: "5.2.14" gives {5, 2, 14}.
bool split_version(const std::string& text, std::vector<unsigned>* parts) {
    parts->clear();
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // With no dot left, npos takes the rest of the text. An empty part from "5..2", "5." or
        // ".5" fails the check below.
        std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        // stoul cannot overflow here because each part has at most three digits.
        parts->push_back(static_cast<unsigned>(std::stoul(part)));
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// A three-part version "5.2.14", each part below 256.
bool parse_three_part(const std::string& text, std::uint32_t* version) {
    std::vector<unsigned> parts;
    if (!split_version(text, &parts) || parts.size() != 3) {
        return false;
    }
    for (unsigned part : parts) {
        if (part > 255) {
            return false;
        }
    }
    *version = (parts[0] << 16) | (parts[1] << 8) | parts[2];
    return true;
}

// A BCD version: "3.19" (two parts of at most two digits) or the word itself ("0x0319").
bool parse_bcd(const std::string& text, std::uint16_t* bcd) {
    // rfind at position 0 is a starts-with test; only a hex word goes through parse_number.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        unsigned long value = 0;
        if (!parse_number(text, 0xFFFF, &value)) {
            return false;
        }
        *bcd = static_cast<std::uint16_t>(value);
    } else {
        std::vector<unsigned> parts;
        if (!split_version(text, &parts) || parts.size() != 2 || parts[0] > 99 || parts[1] > 99) {
            return false;
        }
        *bcd = static_cast<std::uint16_t>(((parts[0] / 10) << 12) | ((parts[0] % 10) << 8) |
                                          ((parts[1] / 10) << 4) | (parts[1] % 10));
    }
    // Every nibble must be a decimal digit. This matters for the hex form, so "0x031A" is refused;
    // the dotted form always passes it.
    for (unsigned shift = 0; shift < 16; shift += 4) {
        if (((static_cast<unsigned>(*bcd) >> shift) & 0xFu) > 9) {
            return false;
        }
    }
    return true;
}

// The same packing as the dotted path of parse_bcd. The caller keeps major and minor at 99 or less
// so that each digit fits a nibble.
std::uint16_t to_bcd(unsigned major, unsigned minor) {
    return static_cast<std::uint16_t>(((major / 10) << 12) | ((major % 10) << 8) |
                                      ((minor / 10) << 4) | (minor % 10));
}

// Exit status 2 means bad usage. The detail, usually the offending value, follows the message, and
// the synopsis comes after a blank line.
int usage_error(const char* message, const std::string& detail = "") {
    std::fprintf(stderr, "ppu-tool image: %s%s\n\n%sRun 'ppu-tool image --help' for its options.\n",
                 message, detail.c_str(), kImageSynopsis);
    return 2;
}

// CLI11 counts an option only when it appeared on the command line. A null pointer counts as not
// given.
bool given(const CLI::Option* option) {
    return option != nullptr && option->count() > 0;
}

// Returns 0 or the usage status 2. Option values are checked before the presence of --header and
// of the two files, so a bad value is reported first. --firmware and --loader are copied as text
// and checked in build_header, where the header kind decides their format.
int parse_options(const ImageArguments& arguments, ImageOptions* options) {
    unsigned long number = 0;
    if (given(arguments.header_option)) {
        options->kind_given = true;
        if (arguments.header == "structured") {
            options->kind = HeaderKind::structured;
        } else if (arguments.header == "legacy") {
            options->kind = HeaderKind::legacy;
        } else if (arguments.header == "none") {
            options->kind = HeaderKind::none;
        } else {
            return usage_error("unknown header kind ", arguments.header);
        }
    }
    if (given(arguments.layout_option)) {
        // 15 is only an outer bound. build_header narrows the layout to the values each header
        // kind takes.
        if (!parse_number(arguments.layout, 15, &number)) {
            return usage_error("bad layout ", arguments.layout);
        }
        options->layout = static_cast<long>(number);
    }
    options->firmware = arguments.firmware;
    options->loader = arguments.loader;
    if (given(arguments.header_word_option)) {
        if (!parse_number(arguments.header_word, 0xFFFFFFFF, &number)) {
            return usage_error("bad header word ", arguments.header_word);
        }
        options->header_word_given = true;
        options->header_word = static_cast<std::uint32_t>(number);
    }
    if (given(arguments.bcd_device_option)) {
        if (!parse_bcd(arguments.bcdDevice, &options->bcd_device)) {
            return usage_error("bcdDevice must be a BCD version such as 3.19 or 0x0319: ",
                               arguments.bcdDevice);
        }
        options->bcd_device_given = true;
    }
    if (given(arguments.product_option)) {
        if (!parse_number(arguments.product, 0xFFFF, &number)) {
            // This message names the option rather than echoing the value, unlike the checks
            // above.
            return usage_error("expected a 16-bit number for ", "--product");
        }
        options->product = static_cast<std::uint16_t>(number);
    }
    if (given(arguments.vendor_option)) {
        if (!parse_number(arguments.vendor, 0xFFFF, &number)) {
            return usage_error("expected a 16-bit number for ", "--vendor");
        }
        options->vendor = static_cast<std::uint16_t>(number);
    }
    if (!options->kind_given) {
        return usage_error("say which header the image gets with --header");
    }
    // Exactly two positional arguments are required: PAYLOAD first, OUTPUT second.
    if (arguments.files.size() != 2) {
        return usage_error("expected PAYLOAD and OUTPUT");
    }
    options->payload = arguments.files[0];
    options->output = arguments.files[1];
    return 0;
}

// The header in front of the payload; empty for --header none. Returns 0 or 2 (bad usage).
int build_header(ImageOptions& options, std::vector<unsigned char>* header) {
    // Cleared first so that --header none returns an empty header.
    header->clear();
    if (options.kind == HeaderKind::none) {
        // Any option that would write into a header is refused with none. --bcd-device, --product
        // and --vendor are still allowed, because they go into the suffix.
        if (!options.firmware.empty() || !options.loader.empty() || options.layout >= 0 ||
            options.header_word_given) {
            return usage_error(
                "--header none keeps the payload's header; versions, layout "
                "and header word cannot be set");
        }
        return 0;
    }
    if (options.kind == HeaderKind::structured) {
        // When no layout was given, a structured header uses layout 1.
        long layout = options.layout < 0 ? 1 : options.layout;
        if (layout != 1 && layout != 2) {
            return usage_error("a structured header has layout 1 or 2");
        }
        std::uint32_t firmware = 0;
        std::uint32_t loader = 0;
        if (!parse_three_part(options.firmware, &firmware) ||
            !parse_three_part(options.loader, &loader)) {
            return usage_error(
                "a structured header needs --firmware and --loader as three-part "
                "versions such as 5.2.14 (each part 0-255)");
        }
        // A zero-filled header of 512 bytes for layout 1 or 1024 bytes for layout 2. Every byte
        // not written below stays zero.
        header->assign(kStructuredHeaderLength[layout], 0);
        // The loader version goes at this offset and the firmware version 4 bytes after it,
        // matching the 348/352 and 604/608 pairs in the help text.
        std::size_t offset = layout == 1 ? 348 : 604;
        // The header word puts the layout into its second byte on top of 0x10000: layout 2 gives
        // 0x00010200.
        put_le32(*header, 0, 0x10000u | (static_cast<std::uint32_t>(layout) << 8));
        put_le32(*header, offset, loader);
        put_le32(*header, offset + 4, firmware);
        // The default bcdDevice is the firmware's major and minor in BCD: 5.2.14 gives 0x0502. If
        // either part is above 99 it cannot fit two BCD digits, and the default becomes 0.
        if (!options.bcd_device_given) {
            unsigned major = (firmware >> 16) & 0xFFu;
            unsigned minor = (firmware >> 8) & 0xFFu;
            options.bcd_device = major <= 99 && minor <= 99 ? to_bcd(major, minor) : 0;
        }
    } else {
        // When no layout was given, a legacy header uses layout 0.
        long layout = options.layout < 0 ? 0 : options.layout;
        if (layout != 0 && layout != 1) {
            return usage_error("a legacy header has layout 0 or 1");
        }
        std::uint16_t firmware = 0;
        std::uint16_t loader = 0;
        if (!parse_bcd(options.firmware, &firmware) || !parse_bcd(options.loader, &loader)) {
            return usage_error(
                "a legacy header needs --firmware and --loader as BCD versions "
                "such as 3.19 or 0x0319");
        }
        header->assign(kLegacyHeaderLength, 0);
        std::size_t offset = layout == 0 ? 224 : 352;
        // The layout goes into bits 4 to 7 of the word: layout 1 gives 0x10, layout 0 gives 0.
        put_le32(*header, 0, static_cast<std::uint32_t>(layout) << 4);
        put_le16(*header, offset, firmware);
        put_le16(*header, offset + 2, loader);
        if (!options.bcd_device_given) {
            // A legacy firmware version is already BCD, so it becomes bcdDevice unchanged.
            options.bcd_device = firmware;
        }
    }
    // Applied last, so it replaces only the first four bytes. The versions stay at the offsets of
    // the layout that was checked.
    if (options.header_word_given) {
        put_le32(*header, 0, options.header_word);
    }
    return 0;
}

// Field offsets come from the dfu library. Every field is written before the CRC, because the CRC
// covers the whole image up to the CRC field, suffix fields included.
void append_suffix(std::vector<unsigned char>& image, const ImageOptions& options) {
    namespace dfu = pavo::dfu;
    std::size_t start = image.size();
    image.resize(start + dfu::kSuffixLength, 0);
    put_le16(image, start + dfu::kSuffixBcdDevice, options.bcd_device);
    put_le16(image, start + dfu::kSuffixIdProduct, options.product);
    put_le16(image, start + dfu::kSuffixIdVendor, options.vendor);
    put_le16(image, start + dfu::kSuffixBcdDfu, kSuffixBcdDfu);
    // The signature is stored as the bytes 'U', 'F', 'D', the byte order the DFU suffix uses.
    image[start + dfu::kSuffixSignature] = 'U';
    image[start + dfu::kSuffixSignature + 1] = 'F';
    image[start + dfu::kSuffixSignature + 2] = 'D';
    image[start + dfu::kSuffixLengthField] = static_cast<unsigned char>(dfu::kSuffixLength);
    // The CRC starts from the library's preset and runs over start + kSuffixCrc bytes, which is
    // everything before the CRC field itself.
    std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), start + dfu::kSuffixCrc);
    put_le32(image, start + dfu::kSuffixCrc, crc);
}

}  // namespace

const char kImageSynopsis[] =
    "usage: ppu-tool image --header structured|legacy|none [OPTIONS] PAYLOAD OUTPUT\n";
const char kImageDescription[] =
    "Makes a DFU image: an image header, the payload, and the 16-byte DFU suffix.\n"
    "A structured header takes three-part versions (--firmware 5.2.14 --loader 1.3.0) and\n"
    "--layout 1 (default: versions at 348/352, 512-byte header) or 2 (at 604/608, 1024-byte\n"
    "header); a legacy header takes BCD versions (--firmware 3.19 --loader 7.5, or 0x0319)\n"
    "and --layout 0 (default: versions at 224/226) or 1 (at 352/354), 512 bytes; with\n"
    "--header none the payload already starts with its header and only the suffix is added.\n";

// Pointers to most options are kept so that parse_options can tell a given option from a default.
// --firmware and --loader are judged by whether their text is empty instead.
void add_image_options(CLI::App* command, ImageArguments* options) {
    options->header_option = command->add_option(
        "--header", options->header, "structured, legacy or none: the image header to write");
    options->layout_option = command->add_option("--layout", options->layout,
                                                 "where the header keeps the versions (see above)");
    command->add_option("--firmware", options->firmware, "the firmware version in the header");
    command->add_option("--loader", options->loader, "the loader version in the header");
    options->header_word_option = command->add_option(
        "--header-word", options->header_word,
        "HEX: write this header word instead of the one the kind and layout give (for test "
        "images of unsupported layouts)");
    options->bcd_device_option = command->add_option(
        "--bcd-device", options->bcdDevice,
        "BCD: the suffix's bcdDevice (default: the legacy firmware version; major.minor of a "
        "structured firmware version; 0 otherwise)");
    options->product_option = command->add_option(
        "--product", options->product, "HEX: the suffix's idProduct (default 0xFFFF, any product)");
    options->vendor_option = command->add_option("--vendor", options->vendor,
                                                 "HEX: the suffix's idVendor (default 0x2F3A)");
    command->add_option("files", options->files, "PAYLOAD OUTPUT: the payload and the image");
}

// The header is built before the payload is read, so a usage error touches no file. build_header
// also fills in the default bcdDevice that append_suffix writes.
int run_image_command(const ImageArguments& arguments) {
    ImageOptions options;
    if (int status = parse_options(arguments, &options); status != 0) {
        return status;
    }
    std::vector<unsigned char> image;
    if (int status = build_header(options, &image); status != 0) {
        return status;
    }
    std::vector<unsigned char> payload;
    if (std::string why; !read_whole_file(options.payload, &payload, &why)) {
        std::fprintf(stderr,
                     "ppu-tool image: cannot read the payload %s: %s\n"
                     "Check the path and that the file is readable.\n",
                     options.payload.c_str(), why.c_str());
        return 1;
    }
    // With no header written by the tool, the payload itself must hold at least the four bytes of
    // a header word.
    if (options.kind == HeaderKind::none && payload.size() < 4) {
        std::fprintf(stderr,
                     "ppu-tool image: the payload %s is too short to start with an image header "
                     "(%zu bytes).\nGive a payload with its header, or let the tool write one "
                     "with --header structured or --header legacy.\n",
                     options.payload.c_str(), payload.size());
        return 1;
    }
    // The size check that follows counts the header and payload now in image, plus the suffix
    // still to come.
    image.insert(image.end(), payload.begin(), payload.end());
    // The library reads the length as a signed 32-bit value.
    if (image.size() + pavo::dfu::kSuffixLength > 0x7FFFFFFFu) {
        std::fprintf(stderr,
                     "ppu-tool image: the image would exceed 2 GiB; no terminal takes it.\n");
        return 1;
    }
    // Appended only after the size check, so the CRC covers exactly the bytes that get written.
    append_suffix(image, options);

    std::string error;
    // The write goes through a temporary file, so a failure leaves nothing under the output name.
    if (!WriteFileAtomically(options.output, image, &error)) {
        std::fprintf(stderr, "ppu-tool image: %s\nNothing was written under %s.\n", error.c_str(),
                     options.output.c_str());
        return 1;
    }
    // Prints the suffix values actually written, including a bcdDevice that build_header derived.
    std::printf("%s: %zu bytes, bcdDevice 0x%04X, idProduct 0x%04X, idVendor 0x%04X\n",
                options.output.c_str(), image.size(), options.bcd_device, options.product,
                options.vendor);
    return 0;
}

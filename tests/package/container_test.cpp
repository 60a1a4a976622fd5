// Opening packages made in memory with the same code as ppu-tool, broken ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "package_fixture.h"
#include "ppu_builder.h"
#include "ppu_package.h"

namespace {

using pkgtest::ContentKey;
using pkgtest::DownloadOrder;
using pkgtest::ListedFile;
using pkgtest::Open;
using pkgtest::SigningKey;
using pkgtest::TempDir;

// An archive member as the test wants it stored: `data` goes in as it is (already
// encrypted, or deliberately not).
struct RawMember {
    // The name is written into the member's tar header as it stands, and can fill the whole name
    // field with no NUL after it.
    std::string name;
    Bytes data;
};

// The IV is derived from the package base name by ComputePpuIv, so a member encrypted here
// decrypts only when the package file is stored under that same base name. Failures are recorded
// as non-fatal EXPECT failures, so a failed step can return an empty or partial cipher instead of
// stopping the test.
Bytes Encrypt(const std::string& baseName, const Bytes& plain, const uint8_t* key = ContentKey()) {
    uint8_t iv[kPpuIvLength];
    EXPECT_TRUE(ComputePpuIv(baseName.c_str(), iv));
    Bytes cipher;
    EXPECT_TRUE(EncryptPpuMember(plain, key, iv, &cipher));
    return cipher;
}

// The characters are copied without a terminating NUL. The catalog bytes are therefore exactly the
// JSON text, which is what Holds looks for in the decrypted file later.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The signature covers every byte passed in and is appended after them, so the signature always
// fills the file's last kPpuSignatureLength bytes. The tests find it by counting back from the
// end.
Bytes Sign(Bytes archive, const pkgtest::KeyPair& signer = SigningKey()) {
    Bytes signature;
    std::string error;
    EXPECT_TRUE(
        SignPpuArchive(archive.data(), archive.size(), signer.privatePem, &signature, &error))
        << error;
    archive.insert(archive.end(), signature.begin(), signature.end());
    return archive;
}

// Catalog plus members, encrypted for `baseName`, end blocks, signature.
Bytes Assemble(const std::string& baseName, const std::string& catalog,
               const std::vector<RawMember>& plainMembers) {
    // The catalog is always the first member, and the others follow in the order of the vector.
    // That archive order, not the order of the catalog list, sets the order within each type.
    Bytes archive;
    EXPECT_TRUE(AppendTarMember(&archive, kCatalogMemberName, Encrypt(baseName, Text(catalog))));
    for (const RawMember& member : plainMembers) {
        EXPECT_TRUE(AppendTarMember(&archive, member.name, Encrypt(baseName, member.data)));
    }
    // The end blocks are appended before signing, so they are covered by the signature. Flipping a
    // byte there is refused as BadSignature.
    AppendTarEnd(&archive);
    return Sign(archive);
}

// Loops reuse one name, so each call overwrites the previous case's file and Open always reads the
// latest bytes.
std::string Store(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    pkgtest::WriteFile(path, bytes);
    return path;
}

// The fill byte is used in two places: it is OR'd into the first value, and it is passed as the
// fill. LinksMembersIntoDownloadOrder relies on byte 599 of a 600-byte image holding the fill
// byte, so it can rebuild the expected image from the data.
Bytes Image(uint8_t fill, size_t size = 600) {
    return pkgtest::MakeStructuredImage(0x050200u | fill, 0x010300u, size, fill);
}

TEST(Container, LinksMembersIntoDownloadOrder) {
    TempDir dir;
    // Archive order: Firmware A, Bootloader B1, Pretreatment P1, Bootloader B2,
    // Pretreatment P2, Firmware C. The list order in the catalog decides nothing.
    const std::vector<ListedFile> listed = {{"C", "Firmware"},      {"P2", "Pretreatment"},
                                            {"A", "Firmware"},      {"B1", "Bootloader"},
                                            {"P1", "Pretreatment"}, {"B2", "Bootloader"}};
    const std::vector<RawMember> members = {{"A", Image(1)},  {"B1", Image(2)}, {"P1", Image(3)},
                                            {"B2", Image(4)}, {"P2", Image(5)}, {"C", Image(6)}};
    const Bytes file = Assemble("FW.ppu", pkgtest::MakeCatalog(listed), members);
    auto opened = Open(Store(dir, "FW.ppu", file));
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    const PpuPackage* package = opened.package.get();
    // Worked order: archive A, B1, P1, B2, P2, C gives every Pretreatment first, then every
    // Bootloader, then Firmware. Pretreatments and Bootloaders come out in reverse archive order
    // (P2 before P1, B2 before B1), while Firmware keeps archive order (A before C).
    EXPECT_EQ(DownloadOrder(package), (std::vector<std::string>{"P2", "P1", "B2", "B1", "A", "C"}));

    for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
        const PpuMember* member = node->member;
        // Every image here is 600 bytes, so byte 599 is its fill byte, which tells which Image(n)
        // this member must equal.
        const Bytes expected = Image(static_cast<uint8_t>(member->data[599]));
        ASSERT_EQ(member->size, expected.size());
        EXPECT_EQ(Bytes(member->data, member->data + member->size), expected);
        EXPECT_EQ(member->kind, PPU_KIND_FILE);
        ASSERT_NE(member->entry, nullptr);
        // The entry links the member to its catalog element. The element's file name is the member
        // name after any ".enc" is cut.
        EXPECT_STREQ(member->entry->fileName, member->name);
        EXPECT_EQ(std::string(member->entry->subject), std::string(member->name) + " image");
    }
    // The head of the list is P2, so its type comes from its catalog element.
    EXPECT_STREQ(PpuMemberType(package->files->member), "Pretreatment");
    // No walk over the files has begun after opening, so the cursor is still null.
    EXPECT_EQ(package->cursor, nullptr);
    ASSERT_NE(package->catalogMember, nullptr);
    EXPECT_EQ(package->catalogMember->kind, PPU_KIND_CATALOG);
    // The catalog member describes the list itself and is matched to no list element, so it has no
    // entry.
    EXPECT_EQ(package->catalogMember->entry, nullptr);
    EXPECT_STREQ(package->catalogMember->name, kCatalogMemberName);
    // The value comes from what MakeCatalog writes. CatalogWithoutTerminalInformationStillOpens
    // shows the field may be missing.
    EXPECT_STREQ(package->catalog->terminalType, "510");
    // The package keeps the exact trailing signature bytes of the file.
    EXPECT_EQ(Bytes(package->signature, package->signature + kPpuSignatureLength),
              Bytes(file.end() - kPpuSignatureLength, file.end()));
}

TEST(Container, EncSuffixIsCutOnlyAtTheEnd) {
    struct Case {
        const char* member;
        const char* name;
    };
    // Only one trailing ".enc" is cut, in any letter case. "image.enc.enc" loses only the last
    // one, and near misses such as ".encx" or ".en" stay part of the name.
    const Case cases[] = {{"image.enc", "image"},       {"image.ENC", "image"},
                          {"image.Enc", "image"},       {"image.enc.enc", "image.enc"},
                          {"image.encx", "image.encx"}, {"image", "image"},
                          {"image.en", "image.en"}};
    TempDir dir;
    for (const Case& c : cases) {
        // The catalog lists only the expected name, so the package opens only when the cut name
        // matches that element exactly. Otherwise no Firmware member exists.
        const Bytes file = Assemble("FW.ppu", pkgtest::MakeCatalog({{c.name, "Firmware"}}),
                                    {{c.member, Image(7)}});
        auto opened = Open(Store(dir, "FW.ppu", file));
        ASSERT_TRUE(opened.ok) << c.member << ": " << PpuOpenResultText(opened.result);
        EXPECT_EQ(DownloadOrder(opened.package.get()), std::vector<std::string>{c.name})
            << c.member;
    }
}

TEST(Container, BlockBoundariesAndFullLengthNames) {
    TempDir dir;
    // A name of full field length leaves no room for a NUL, so the reader has to bound the name by
    // the field length.
    const std::string longName(PPU_MEMBER_NAME_LENGTH, 'n');  // no NUL in the header field
    // 496 plain bytes encrypt to exactly 512, so the next header follows directly; 5 plain
    // bytes encrypt to one 16-byte block.
    const Bytes exact = Image(8, 496);
    // Five bytes pad to one 16-byte block, which still takes a whole 512-byte tar block. The next
    // header must then be found past that padding.
    const Bytes tiny = {1, 2, 3, 4, 5};
    const std::vector<RawMember> members = {{longName, exact}, {"tiny", tiny}, {"last", Image(9)}};
    const Bytes file = Assemble(
        "FW.ppu",
        pkgtest::MakeCatalog({{longName, "Firmware"}, {"tiny", "Firmware"}, {"last", "Firmware"}}),
        members);
    auto opened = Open(Store(dir, "FW.ppu", file));
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    const PpuFileNode* node = opened.package->files;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->member->name), longName);
    EXPECT_EQ(Bytes(node->member->data, node->member->data + node->member->size), exact);
    node = node->next;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Bytes(node->member->data, node->member->data + node->member->size), tiny);
    ASSERT_NE(node->next, nullptr);
    // The last member is read at the right offset only if both earlier members were skipped by
    // their padded lengths.
    EXPECT_EQ(node->next->member->size, Image(9).size());
}

TEST(Container, UnknownTypesAreLeftOutAndFirstListedNameWins) {
    TempDir dir;
    // "fw" is listed twice with different types, "tool" has a type the reader does not know, and
    // "notype" has no type at all.
    const std::string catalog = R"({"Catalog version": "2", "File list": [
        {"File name": "fw", "Subject": "first", "Type": "Firmware"},
        {"File name": "fw", "Subject": "second", "Type": "Bootloader"},
        {"File name": "tool", "Type": "Driver"},
        {"File name": "notype"}]})";
    const Bytes file = Assemble(
        "FW.ppu", catalog,
        {{"tool", Image(1)}, {"fw", Image(2)}, {"notype", Image(3)}, {"fw.enc", Image(4)}});
    auto opened = Open(Store(dir, "FW.ppu", file));
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    // Each "fw" member takes the first listed element ("first", Firmware), and both stay in
    // archive order. "tool" and "notype" are left out without the package being refused.
    EXPECT_EQ(DownloadOrder(opened.package.get()), (std::vector<std::string>{"fw", "fw"}));
    for (const PpuFileNode* node = opened.package->files; node != nullptr; node = node->next) {
        EXPECT_STREQ(node->member->entry->subject, "first");
        EXPECT_STREQ(PpuMemberType(node->member), "Firmware");
    }
}

// The header's size field as tar writers fill it: octal digits after leading blanks, ended
// by the first byte that is no octal digit (NUL, blank, '8', a letter). The member holds 608
// cipher bytes (octal 1140); a reader that took more than those digits runs past the file.
TEST(Container, SizeFieldIsOctalAfterLeadingBlanksUpToTheFirstOtherByte) {
    const std::string base = "FW.ppu";
    const std::string catalog = pkgtest::MakeCatalog({{"fw", "Firmware"}});
    const Bytes image = Image(1);
    const Bytes cipher = Encrypt(base, image);
    // 01140 octal is 608 decimal: the 600-byte image plus 8 bytes of padding is 38 blocks of 16
    // bytes.
    ASSERT_EQ(cipher.size(), 01140u);
    struct Case {
        const char* what;
        std::string field;  // the 12 bytes at header offset 124, NULs padded on
        PpuOpenResult expected;
    };
    const std::vector<Case> cases = {
        {"zero-filled, NUL-ended", "00000001140", PpuOpenResult::Ok},
        {"twelve digits, no end byte", "000000001140", PpuOpenResult::Ok},
        {"leading blanks", "       1140", PpuOpenResult::Ok},
        {"blank-ended", "1140 ", PpuOpenResult::Ok},
        {"digits after the ending blank", "1140 7777777", PpuOpenResult::Ok},
        {"digits after the ending NUL",
         std::string("1140\0"
                     "7777777",
                     12),
         PpuOpenResult::Ok},
        {"an 8 ends the number", "11408", PpuOpenResult::Ok},
        {"a 9 ends the number", "1140977", PpuOpenResult::Ok},
        {"a letter ends the number", "1140x77", PpuOpenResult::Ok},
        {"blanks both sides", "   1140    ", PpuOpenResult::Ok},
        // Only blanks are skipped: a tab, a plus or an 8 before the digits gives size 0.
        {"leading tab", "\t1140", PpuOpenResult::MemberEmpty},
        {"leading plus", "+1140", PpuOpenResult::MemberEmpty},
        {"leading 8", "81140", PpuOpenResult::MemberEmpty},
        {"blanks only", "           ", PpuOpenResult::MemberEmpty},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes archive;
        // The catalog member comes first, so the header recorded next is the one for "fw".
        ASSERT_TRUE(AppendTarMember(&archive, kCatalogMemberName, Encrypt(base, Text(catalog))));
        // The offset is taken before appending, so that header + 124 lands on fw's size field and
        // not on the catalog's.
        const size_t header = archive.size();
        ASSERT_TRUE(AppendTarMember(&archive, "fw", cipher));
        std::string field = c.field;
        // Every field is made exactly 12 bytes, with NULs filling the rest. The "twelve digits"
        // case fills all 12 bytes, with no room for a NUL.
        field.resize(12, '\0');
        // The header is patched before signing, so the signature still verifies and the only thing
        // that changes the outcome is how the size field is read.
        std::memcpy(archive.data() + header + 124, field.data(), field.size());
        AppendTarEnd(&archive);
        const Bytes file = Sign(archive);
        auto opened = Open(Store(dir, base, file));
        EXPECT_EQ(opened.result, c.expected) << PpuOpenResultText(opened.result);
        // The ok flag must agree with the result: true exactly when the result is Ok.
        EXPECT_EQ(opened.ok, c.expected == PpuOpenResult::Ok);
        if (opened.ok) {
            ASSERT_NE(opened.package->files, nullptr);
            const PpuMember* member = opened.package->files->member;
            // When the size is read right, all 608 bytes decrypt back to the whole image.
            EXPECT_EQ(Bytes(member->data, member->data + member->size), image);
        }
    }
}

// Names and types are the catalog's words exactly: another letter case, a blank more or a
// letter less is another word. A member whose type is not exactly one of the three is left
// out of the download order; the package opens when a real Firmware image remains.
TEST(Container, TypesAndKeysCompareExactly) {
    struct Case {
        const char* what;
        std::string element;  // the second file-list element, for member "odd"
        std::vector<std::string> order;
    };
    // Only the three type words, spelled exactly, put "odd" into the download order. Another
    // letter case, a trailing blank, a missing or extra letter, or a misspelled "Type" key leaves
    // it out.
    const std::vector<Case> cases = {
        {"Pretreatment", R"({"File name": "odd", "Type": "Pretreatment"})", {"odd", "fw"}},
        {"Bootloader", R"({"File name": "odd", "Type": "Bootloader"})", {"odd", "fw"}},
        {"Firmware", R"({"File name": "odd", "Type": "Firmware"})", {"odd", "fw"}},
        {"firmware", R"({"File name": "odd", "Type": "firmware"})", {"fw"}},
        {"FIRMWARE", R"({"File name": "odd", "Type": "FIRMWARE"})", {"fw"}},
        {"bootloader", R"({"File name": "odd", "Type": "bootloader"})", {"fw"}},
        {"BootLoader", R"({"File name": "odd", "Type": "BootLoader"})", {"fw"}},
        {"pretreatment", R"({"File name": "odd", "Type": "pretreatment"})", {"fw"}},
        {"Pretreatment with a blank", R"({"File name": "odd", "Type": "Pretreatment "})", {"fw"}},
        {"Bootloade", R"({"File name": "odd", "Type": "Bootloade"})", {"fw"}},
        {"Firmwares", R"({"File name": "odd", "Type": "Firmwares"})", {"fw"}},
        {"key type", R"({"File name": "odd", "type": "Bootloader"})", {"fw"}},
        {"key TYPE", R"({"File name": "odd", "TYPE": "Bootloader"})", {"fw"}},
        {"key Type with a blank", R"({"File name": "odd", "Type ": "Bootloader"})", {"fw"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The "fw" Firmware element always comes first, so a real firmware remains whatever
        // happens to "odd".
        const std::string catalog =
            R"({"Catalog version": "2", "File list": [{"File name": "fw", "Type": "Firmware"}, )" +
            c.element + "]}";
        // "odd" comes before "fw" in the archive. When "odd" is accepted as Firmware it therefore
        // precedes "fw", and Pretreatment or Bootloader come before Firmware anyway; this gives
        // {"odd", "fw"} in every accepted case.
        const Bytes file = Assemble("FW.ppu", catalog, {{"odd", Image(2)}, {"fw", Image(1)}});
        auto opened = Open(Store(dir, "FW.ppu", file));
        ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
        EXPECT_EQ(DownloadOrder(opened.package.get()), c.order);
    }

    // The same words where the package has no other firmware: refused, never opened.
    const std::vector<std::string> onlyMember = {
        R"({"File name": "fw", "Type": "firmware"})", R"({"File name": "fw", "Type": "Firmware "})",
        R"({"File name": "fw", "type": "Firmware"})", R"({"File name": "fw", "Type": "Firmwar"})"};
    for (const std::string& element : onlyMember) {
        SCOPED_TRACE(element);
        const Bytes file =
            Assemble("FW.ppu", R"({"File list": [)" + element + "]}", {{"fw", Image(1)}});
        auto opened = Open(Store(dir, "FW.ppu", file));
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.result, PpuOpenResult::NoFirmware) << PpuOpenResultText(opened.result);
    }
}

// The reading pass takes only the top-level key "File list", exactly so written, as the
// list of members; any other spelling is a key it does not know.
TEST(Container, OnlyTheExactFileListKeyListsMembers) {
    TempDir dir;
    // The list covers different case, blanks on either side, a missing or extra letter, and a
    // missing blank.
    for (const char* key : {"File list", "file list", "File List", "FILE LIST", "File list ",
                            " File list", "File lis", "File lists", "Filelist"}) {
        SCOPED_TRACE(key);
        const std::string catalog = std::string(R"({"Catalog version": "2", ")") + key +
                                    R"(": [{"File name": "fw", "Type": "Firmware"}]})";
        const Bytes file = Assemble("FW.ppu", catalog, {{"fw", Image(1)}});
        auto opened = Open(Store(dir, "FW.ppu", file));
        const bool exact = std::string(key) == "File list";
        EXPECT_EQ(opened.ok, exact) << PpuOpenResultText(opened.result);
        // With any other spelling no member is listed. The result is NoFirmware even though "fw"
        // is in the archive, and never CatalogInvalid, because the unknown key is ignored, not
        // rejected.
        EXPECT_EQ(opened.result, exact ? PpuOpenResult::Ok : PpuOpenResult::NoFirmware)
            << PpuOpenResultText(opened.result);
    }
}

TEST(Container, CatalogWithoutTerminalInformationStillOpens) {
    TempDir dir;
    const Bytes file =
        Assemble("FW.ppu", R"({"File list": [{"File name": "fw", "Type": "Firmware"}]})",
                 {{"fw", Image(1)}});
    auto opened = Open(Store(dir, "FW.ppu", file));
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    // A catalog without terminal details leaves those pointers null, so readers of the catalog
    // must check for null before using them.
    EXPECT_EQ(opened.package->catalog->terminalType, nullptr);
    EXPECT_EQ(opened.package->catalog->firmwareVersions, nullptr);
}

// Every refusal, each with the reason the package tool reports.
TEST(Container, RefusesBrokenPackages) {
    TempDir dir;
    const std::string base = "FW.ppu";
    const std::string goodCatalog = pkgtest::MakeCatalog({{"fw", "Firmware"}});
    const Bytes good = Assemble(base, goodCatalog, {{"fw", Image(1)}});
    // The unchanged package must open. Each case below changes one thing, so a refusal can be
    // traced to that change.
    ASSERT_TRUE(Open(Store(dir, base, good)).ok);

    // Only the low bit of one byte is flipped. at() throws if the offset lies outside the file.
    auto flipped = [&](size_t offset) {
        Bytes copy = good;
        copy.at(offset) ^= 0x01;
        return copy;
    };
    // The header declares declaredSize whatever the real data length is. The data, the end blocks
    // and a valid signature follow, so any refusal comes from reading, not from the signature
    // check.
    auto withHeader = [&](const std::string& name, uint64_t declaredSize, const Bytes& data) {
        Bytes archive;
        AppendTarMember(&archive, kCatalogMemberName, Encrypt(base, Text(goodCatalog)));
        AppendTarHeader(&archive, name, declaredSize);
        archive.insert(archive.end(), data.begin(), data.end());
        AppendTarEnd(&archive);
        return Sign(archive);
    };
    Bytes otherSigner;
    {
        // The same archive bytes are signed with the other key pair, so only the signer differs
        // from the good file.
        Bytes archive(good.begin(), good.end() - kPpuSignatureLength);
        otherSigner = Sign(archive, pkgtest::OtherSigningKey());
    }
    Bytes oneSignedByte = Sign(Bytes{0x42});
    Bytes unencryptedCatalog;
    {
        Bytes archive;
        // The catalog is stored as plain text while "fw" is encrypted. Decrypting the catalog then
        // yields no valid catalog.
        AppendTarMember(&archive, kCatalogMemberName, Text(goodCatalog));
        AppendTarMember(&archive, "fw", Encrypt(base, Image(1)));
        AppendTarEnd(&archive);
        unencryptedCatalog = Sign(archive);
    }
    const Bytes fwCipher = Encrypt(base, Image(1));
    // The signature starts here. The byte just before it belongs to the end blocks.
    const size_t signatureStart = good.size() - kPpuSignatureLength;

    struct Case {
        const char* what;
        Bytes file;
        PpuOpenResult expected;
    };
    // Offsets: 0 is the catalog's name, 130 is inside its size field, and 512+3 is catalog data.
    // 3*512+100 falls in fw's data after the catalog header, the catalog data and fw's header. A
    // file cut by one byte shifts where the signature is taken from, so it fails verification.
    // 077777777777 is the largest value eleven octal digits hold.
    const std::vector<Case> cases = {
        {"flipped name byte of the catalog header", flipped(0), PpuOpenResult::BadSignature},
        {"flipped size byte of the catalog header", flipped(130), PpuOpenResult::BadSignature},
        {"flipped catalog byte", flipped(512 + 3), PpuOpenResult::BadSignature},
        {"flipped image byte", flipped(3 * 512 + 100), PpuOpenResult::BadSignature},
        {"flipped end-of-archive byte", flipped(signatureStart - 1), PpuOpenResult::BadSignature},
        {"flipped first signature byte", flipped(signatureStart), PpuOpenResult::BadSignature},
        {"flipped last signature byte", flipped(good.size() - 1), PpuOpenResult::BadSignature},
        {"signed with another key", otherSigner, PpuOpenResult::BadSignature},
        {"truncated by one byte", Bytes(good.begin(), good.end() - 1), PpuOpenResult::BadSignature},
        {"signature only", Bytes(good.end() - 512, good.end()), PpuOpenResult::TooShort},
        {"empty file", Bytes{}, PpuOpenResult::TooShort},
        // The one signed byte verifies; the reader then refuses the header it cannot
        // make of it and the signature bytes (the exact reason depends on those bytes).
        {"513 bytes: one signed byte, no archive", oneSignedByte, PpuOpenResult::Ok},
        {"catalog not encrypted", unencryptedCatalog, PpuOpenResult::CatalogInvalid},
        {"member of size 0", withHeader("fw", 0, {}), PpuOpenResult::MemberEmpty},
        {"member size past the end of the file", withHeader("fw", 077777777777, fwCipher),
         PpuOpenResult::MemberTooLarge},
        {"member size one block past the end",
         withHeader("fw", fwCipher.size() + 3 * 512 + 1, fwCipher), PpuOpenResult::MemberTooLarge},
        {"listed member missing",
         Assemble(base, pkgtest::MakeCatalog({{"fw", "Firmware"}, {"fw2", "Firmware"}}),
                  {{"fw", Image(1)}}),
         PpuOpenResult::MemberUnreadable},
        {"member that no element names",
         Assemble(base, pkgtest::MakeCatalog({{"fw", "Firmware"}}), {{"other", Image(1)}}),
         PpuOpenResult::MemberUnnamed},
        {"no Firmware member",
         Assemble(base, pkgtest::MakeCatalog({{"bl", "Bootloader"}}), {{"bl", Image(1)}}),
         PpuOpenResult::NoFirmware},
        {"Firmware type in lower case",
         Assemble(base, pkgtest::MakeCatalog({{"fw", "firmware"}}), {{"fw", Image(1)}}),
         PpuOpenResult::NoFirmware},
        {"empty file list", Assemble(base, pkgtest::MakeCatalog({}), {}),
         PpuOpenResult::NoFirmware},
        {"no file list", Assemble(base, R"({"Catalog version": "2"})", {}),
         PpuOpenResult::NoFirmware},
        {"catalog with a trailing comma",
         Assemble(base, R"({"File list": [{"File name": "fw", "Type": "Firmware"},]})",
                  {{"fw", Image(1)}}),
         PpuOpenResult::CatalogInvalid},
        {"catalog with a comment",
         Assemble(base, R"({"File list": [{"File name": "fw", "Type": "Firmware"}] /* x */})",
                  {{"fw", Image(1)}}),
         PpuOpenResult::CatalogInvalid},
    };
    // Every case is stored under the same base name, so the IV matches and only the chosen change
    // differs.
    for (const Case& c : cases) {
        auto opened = Open(Store(dir, base, c.file));
        EXPECT_FALSE(opened.ok) << c.what;
        // Nothing decrypted from a refused file stays in the record.
        EXPECT_EQ(opened.package->buffer, nullptr) << c.what;
        // A file refused before the catalog was read, such as TooShort or BadSignature, may have
        // no catalog member at all.
        if (opened.package->catalogMember != nullptr) {
            EXPECT_EQ(opened.package->catalogMember->data, nullptr) << c.what;
        }
        // Ok in the table marks the case whose exact reason depends on the signature bytes. It is
        // only checked that the case gets past the signature check and is still refused for some
        // other reason.
        if (c.expected == PpuOpenResult::Ok) {
            EXPECT_NE(opened.result, PpuOpenResult::BadSignature) << c.what;
            EXPECT_NE(opened.result, PpuOpenResult::Ok) << c.what;
        } else {
            EXPECT_EQ(opened.result, c.expected)
                << c.what << ": " << PpuOpenResultText(opened.result);
        }
    }
}

TEST(Container, OpensOnlyUnderItsOwnNameAndKey) {
    TempDir dir;
    const Bytes file =
        Assemble("FW.ppu", pkgtest::MakeCatalog({{"fw", "Firmware"}}), {{"fw", Image(1)}});
    EXPECT_TRUE(Open(Store(dir, "FW.ppu", file)).ok);
    struct Case {
        const char* name;
        const uint8_t* key;
    };
    // The IV comes from the base name, so a different case, an extra suffix or another content key
    // gives bytes that do not decrypt to a catalog. All three are refused as CatalogInvalid, while
    // the signature still verifies.
    const Case cases[] = {{"fw.ppu", ContentKey()},  // letter case counts
                          {"FW.ppu.bak", ContentKey()},
                          {"FW.ppu", pkgtest::OtherContentKey()}};
    for (const Case& c : cases) {
        // Only the content key is replaced here. The file bytes and their signature are those of
        // the good package.
        auto opened = Open(Store(dir, c.name, file), c.key);
        EXPECT_FALSE(opened.ok) << c.name;
        EXPECT_EQ(opened.result, PpuOpenResult::CatalogInvalid) << c.name;
    }
    // The trust anchor decides as well.
    auto opened = Open(dir.File("FW.ppu"), ContentKey(), pkgtest::OtherSigningKey());
    EXPECT_EQ(opened.result, PpuOpenResult::BadSignature);
}

TEST(Container, RefusesPathsThatNameNoPackageFile) {
    TempDir dir;
    struct Case {
        std::string path;
        PpuOpenResult expected;
    };
    // A path ending in either separator has no base name and is refused as a directory from its
    // text alone. The directory's own path, with no separator at the end, gets as far as opening
    // and fails there.
    const Case cases[] = {{"", PpuOpenResult::NoPath},
                          {dir.path() + "/", PpuOpenResult::PathIsDirectory},
                          {dir.path() + "\\", PpuOpenResult::PathIsDirectory},
                          {dir.path(), PpuOpenResult::CannotOpen},
                          {dir.File("missing.ppu"), PpuOpenResult::CannotOpen}};
    for (const Case& c : cases) {
        auto opened = Open(c.path);
        EXPECT_FALSE(opened.ok) << c.path;
        EXPECT_EQ(opened.result, c.expected) << c.path;
    }
    UniquePpuPackage package(NewPpuPackage());
    PpuKeys keys;
    PpuOpenResult result = PpuOpenResult::Ok;
    // The lower-level call refuses a null path with NoPath, the same as an empty string. The keys
    // are never read.
    EXPECT_FALSE(OpenPpuPackageWithKeys(nullptr, package.get(), &keys, &result));
    EXPECT_EQ(result, PpuOpenResult::NoPath);
}

TEST(Container, BaseNameIsTheTextAfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* base;
    };
    // Both '/' and '\' count as separators, even mixed in one path, and blanks stay in the name.
    // An empty result, an empty path or a null path gives null.
    const Case cases[] = {{"FW.ppu", "FW.ppu"},
                          {"/tmp/p/FW.ppu", "FW.ppu"},
                          {"C:\\pkg\\FW.ppu", "FW.ppu"},
                          {"a\\b/FW 1.ppu", "FW 1.ppu"},
                          {"dir/", nullptr},
                          {"dir\\", nullptr},
                          {"", nullptr},
                          {nullptr, nullptr}};
    for (const Case& c : cases) {
        const char* base = PpuBaseName(c.path);
        if (c.base == nullptr) {
            EXPECT_EQ(base, nullptr) << (c.path ? c.path : "null");
        } else {
            EXPECT_STREQ(base, c.base) << c.path;
        }
    }
}

// ReadPpuContents returns kPpuOk in all three cases here. A refusal shows only as a signed length
// of 0, which VerifyPpuSignature never accepts, so the caller refuses the package at the signature
// step.
TEST(Container, ReadingPassReportsSignedLengthOnlyOnSuccess) {
    // The reading pass on its own (signature already checked by the caller).
    const std::string base = "FW.ppu";
    struct Case {
        const char* what;
        Bytes file;
        bool expectSigned;
    };
    const Bytes good =
        Assemble(base, pkgtest::MakeCatalog({{"fw", "Firmware"}}), {{"fw", Image(1)}});
    const std::vector<Case> cases = {
        {"good", good, true},
        {"no firmware",
         Assemble(base, pkgtest::MakeCatalog({{"b", "Bootloader"}}), {{"b", Image(1)}}), false},
        {"bad catalog", Assemble(base, "{,}", {}), false},
    };
    for (const Case& c : cases) {
        Bytes file = c.file;
        // The source is zero-initialized, then given the file bytes, the content key and the IV
        // for the base name. The result pointer is null, so no reason is reported.
        PpuSource source{};
        source.bytes = file.data();
        source.size = file.size();
        source.key = ContentKey();
        ASSERT_TRUE(ComputePpuIv(base.c_str(), source.iv));
        UniquePpuPackage package(NewPpuPackage());
        // The length is preset to 99, so a pass that left it unset would fail the check.
        size_t signedLength = 99;
        EXPECT_EQ(ReadPpuContents(&source, package.get(), &signedLength, nullptr), kPpuOk)
            << c.what;
        // On success the signed length covers everything except the trailing signature.
        EXPECT_EQ(signedLength, c.expectSigned ? c.file.size() - kPpuSignatureLength : 0u)
            << c.what;
    }
}

// Holds does a byte-for-byte subsequence search over the whole file buffer.
bool Holds(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST(Container, DecryptsInPlaceAndWipesWhatItLeavesOut) {
    const std::string base = "FW.ppu";
    // "Manual" is not one of the three types, so "odd" will be left out.
    const std::string catalog = pkgtest::MakeCatalog({{"fw", "Firmware"}, {"odd", "Manual"}});
    const Bytes firmware = Image(1);
    const Bytes leftOut = Image(9);
    Bytes file = Assemble(base, catalog, {{"odd", leftOut}, {"fw", firmware}});
    PpuSource source{};
    source.bytes = file.data();
    source.size = file.size();
    source.key = ContentKey();
    ASSERT_TRUE(ComputePpuIv(base.c_str(), source.iv));
    UniquePpuPackage package(NewPpuPackage());
    size_t signedLength = 0;
    ASSERT_EQ(ReadPpuContents(&source, package.get(), &signedLength, nullptr), kPpuOk);
    ASSERT_EQ(signedLength, file.size() - kPpuSignatureLength);

    // The kept member's plain bytes lie inside the file's own buffer, no copy made.
    ASSERT_NE(package->files, nullptr);
    const PpuMember* member = package->files->member;
    // The member's bounds lie inside the caller's file bytes, so the plain text lives exactly as
    // long as that buffer.
    EXPECT_GE(member->data, file.data());
    EXPECT_LE(member->data + member->size, file.data() + file.size());
    EXPECT_EQ(Bytes(member->data, member->data + member->size), firmware);
    // The decrypted firmware and catalog can be found in the file buffer itself.
    EXPECT_TRUE(Holds(file, firmware));
    EXPECT_TRUE(Holds(file, Text(catalog)));
    // The member of an unknown type is left out, and its plain text with it.
    EXPECT_EQ(package->files->next, nullptr);
    // The left-out member's plain bytes are nowhere in the buffer after reading.
    EXPECT_FALSE(Holds(file, leftOut));

    // After the wipe, neither plain text can be found in the buffer. The data pointers are null
    // and the size is 0, so nothing refers to the wiped bytes.
    wipe_ppu_plain_text(package.get());
    EXPECT_FALSE(Holds(file, firmware));
    EXPECT_FALSE(Holds(file, Text(catalog)));
    EXPECT_EQ(package->catalogMember->data, nullptr);
    EXPECT_EQ(package->files->member->data, nullptr);
    EXPECT_EQ(package->files->member->size, 0u);
}

TEST(Signature, VerifiesOnlyTheRegionItSigns) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes signature;
    std::string error;
    ASSERT_TRUE(
        SignPpuArchive(data.data(), data.size(), SigningKey().privatePem, &signature, &error));
    const std::string& anchor = SigningKey().publicPem;
    // The signature verifies only over exactly the signed bytes with the matching public key.
    // Fewer bytes, zero bytes, another key or an unusable key all fail.
    EXPECT_TRUE(VerifyPpuSignature(data.data(), data.size(), signature.data(), anchor.data(),
                                   anchor.size()));
    EXPECT_FALSE(VerifyPpuSignature(data.data(), data.size() - 1, signature.data(), anchor.data(),
                                    anchor.size()));
    EXPECT_FALSE(
        VerifyPpuSignature(data.data(), 0, signature.data(), anchor.data(), anchor.size()));
    const std::string& other = pkgtest::OtherSigningKey().publicPem;
    EXPECT_FALSE(
        VerifyPpuSignature(data.data(), data.size(), signature.data(), other.data(), other.size()));
    // This is a PEM frame whose body is not a usable key. It must fail to verify, not count as
    // valid.
    const std::string garbage = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    EXPECT_FALSE(VerifyPpuSignature(data.data(), data.size(), signature.data(), garbage.data(),
                                    garbage.size()));

    // A signature of the empty region is still refused: a signed length of 0 means the
    // reading pass refused the package.
    Bytes emptySignature;
    ASSERT_TRUE(SignPpuArchive(data.data(), 0, SigningKey().privatePem, &emptySignature, &error));
    EXPECT_FALSE(
        VerifyPpuSignature(data.data(), 0, emptySignature.data(), anchor.data(), anchor.size()));
}

TEST(Decrypt, InPlaceGivesTheSameBytesAsIntoASeparateBuffer) {
    // Only the first three IV bytes are set, and the rest are zero.
    uint8_t iv[kPpuIvLength] = {1, 2, 3};
    Bytes padded;
    // 1000 bytes pad to 1008.
    ASSERT_TRUE(EncryptPpuMember(Image(7, 1000), ContentKey(), iv, &padded));
    Bytes badFinal;
    // 48 bytes pad to 64. Cutting the cipher to 48 bytes leaves a last block of plain 0xAB, which
    // is not valid padding, so 32 bytes come back.
    ASSERT_TRUE(EncryptPpuMember(Bytes(48, 0xAB), ContentKey(), iv, &badFinal));
    badFinal.resize(48);  // see KeepsTheBytesBeforeABadFinalBlock
    struct Case {
        const char* what;
        Bytes cipher;
        size_t plainLength;
    };
    const std::vector<Case> cases = {{"good padding", padded, 1000},
                                     {"bad final block", badFinal, 32}};
    for (const Case& c : cases) {
        // The separate buffer has 16 bytes of room beyond the cipher length.
        Bytes separate(c.cipher.size() + 16);
        const size_t separateLength =
            DecryptPpuMember(c.cipher.data(), c.cipher.size(), ContentKey(), iv, separate.data());
        Bytes inPlace = c.cipher;
        const size_t inPlaceLength =
            DecryptPpuMember(inPlace.data(), inPlace.size(), ContentKey(), iv, inPlace.data());
        EXPECT_EQ(separateLength, c.plainLength) << c.what;
        EXPECT_EQ(inPlaceLength, c.plainLength) << c.what;
        // Decrypting in place must give the same length and the same bytes as decrypting into a
        // separate buffer, for good and for bad padding alike.
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(inPlaceLength)),
                  Bytes(separate.begin(), separate.begin() + static_cast<long>(separateLength)))
            << c.what;
    }
    Bytes inPlace = padded;
    ASSERT_EQ(DecryptPpuMember(inPlace.data(), inPlace.size(), ContentKey(), iv, inPlace.data()),
              1000u);
    // Trimming to the returned length drops the padding left in the buffer's tail.
    inPlace.resize(1000);
    EXPECT_EQ(inPlace, Image(7, 1000));
}

TEST(Decrypt, KeepsTheBytesBeforeABadFinalBlock) {
    // The IV is all zero, which is enough to compare lengths and plain bytes here.
    uint8_t iv[kPpuIvLength] = {};
    Bytes cipher;
    ASSERT_TRUE(EncryptPpuMember(Bytes(40, 0xAB), ContentKey(), iv, &cipher));
    // 40 plain bytes get 8 bytes of padding and make 48.
    ASSERT_EQ(cipher.size(), 48u);
    Bytes plain(cipher.size() + 16);
    // The padding is removed: 48 cipher bytes give 40 plain bytes.
    EXPECT_EQ(DecryptPpuMember(cipher.data(), cipher.size(), ContentKey(), iv, plain.data()), 40u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 40), Bytes(40, 0xAB));
    // A final block whose padding is invalid by construction: encrypt 48 bytes of 0xAB (the
    // cipher then holds a fourth block of padding alone) and drop that fourth block. The
    // last block left decrypts to sixteen 0xAB bytes, and 0xAB is no padding length, whatever
    // the key. Only the blocks before it are kept.
    Bytes longer;
    ASSERT_TRUE(EncryptPpuMember(Bytes(48, 0xAB), ContentKey(), iv, &longer));
    ASSERT_EQ(longer.size(), 64u);
    const Bytes unpadded(longer.begin(), longer.begin() + 48);
    // The buffer is cleared so that bytes left from the first decryption cannot pass for new
    // output.
    std::fill(plain.begin(), plain.end(), 0);
    // Of the 48 bytes, the two blocks before the bad final block are kept, which is 32 bytes.
    EXPECT_EQ(DecryptPpuMember(unpadded.data(), unpadded.size(), ContentKey(), iv, plain.data()),
              32u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 32), Bytes(32, 0xAB));
}

}  // namespace

// Where the viewers look for the operator's file, and what they say about its contents
// (viewer/operator_credentials.h), in two tables. The real file from talpki, its mode and its
// use against the directory server and x11vnc are in tests/blackbox/viewer_e2e.sh.
#include "viewer/operator_credentials.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talviewer {
namespace {

TEST(OperatorFile, IsTheNamedFileOrTheConfigPlaceOfTheUser) {
    constexpr auto kPosix = OperatorPlatform::kPosix;
    constexpr auto kWindows = OperatorPlatform::kWindows;
    // The missing file's sentence names the path, or the variable that left none.
    const struct {
        OperatorEnvironment env;
        OperatorPlatform platform;
        std::string path, says;
    } rows[] = {
        {{"/k/op.pem", "/x", "/h", "C:\\A"}, kPosix, "/k/op.pem", "TALVIEWER_OPERATOR names"},
        {{"", "/x", "/h", {}}, kPosix, "/x/talviewer/operator.pem", "or name it with"},
        {{{}, "cfg", "/h", {}}, kPosix, "/h/.config/talviewer/operator.pem", "talpki operator"},
        {{{}, "", "/h", {}}, kPosix, "/h/.config/talviewer/operator.pem", "put it there"},
        {{{}, {}, {}, {}}, kPosix, "", "HOME is not set"},
        {{{}, "/x", "/h", "C:\\A"}, kWindows, "C:\\A\\talviewer\\operator.pem", "C:\\A\\"},
        {{{}, "/x", "/h", {}}, kWindows, "", "APPDATA is not set"},
    };
    for (const auto& row : rows) {
        const OperatorFilePlace place = OperatorFile(row.env, row.platform);
        EXPECT_EQ(place.path, row.path);
        EXPECT_NE(place.missing.find(row.path), std::string::npos) << place.missing;
        EXPECT_NE(place.missing.find(row.says), std::string::npos) << place.missing;
    }
}

std::string Block(const std::string& label, const std::string& body = "TUlJQgo=\n") {
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

TEST(OperatorPem, MustHoldOneCertificateAndOneUnencryptedKey) {
    const std::string cert = Block("CERTIFICATE");
    const std::string key = Block("PRIVATE KEY");
    const std::string legacy_encrypted =
        Block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nQQ==\n");
    const struct {
        std::string pem;
        std::optional<std::string> says;  // nullopt: usable
    } rows[] = {
        {key + cert, std::nullopt},  // as talpki operator writes it
        {"subject=CN = a\r\n" + cert + "Bag\r\n" + Block("RSA PRIVATE KEY"), std::nullopt},
        {key, "holds no certificate"},
        {cert, "holds no private key"},
        {key + cert + cert, "holds 2 certificates"},
        {key + Block("EC PRIVATE KEY") + cert, "holds 2 private keys"},
        {cert + Block("ENCRYPTED PRIVATE KEY"), "is encrypted"},
        {cert + legacy_encrypted, "is encrypted"},
        {cert + "-----BEGIN PRIVATE KEY-----\nTUlJ\n", "cut short"},
        // The END of another label does not close a block.
        {cert + "-----BEGIN PRIVATE KEY-----\n-----END CERTIFICATE-----\n", "cut short"},
        {key + cert + std::string(kMaxOperatorFile, '\n'), "larger than 64 KiB"},
    };
    for (const auto& row : rows) {
        const std::optional<std::string> why = WhyNotOperatorPem(row.pem, "/h/op.pem");
        ASSERT_EQ(why.has_value(), row.says.has_value()) << row.pem.substr(0, 80);
        if (why) {
            EXPECT_NE(why->find(*row.says), std::string::npos) << *why;
            EXPECT_NE(why->find("/h/op.pem"), std::string::npos) << *why;
        }
    }
}

}  // namespace
}  // namespace talviewer

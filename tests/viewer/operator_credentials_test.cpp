// Where the viewers look for the operator's file, and what they say about its contents
// (viewer/operator_credentials.h), in two tables. The real file from talpki, its mode and its
// use against the directory server and x11vnc are in tests/blackbox/viewer_e2e.sh.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "viewer/operator_credentials.h"

namespace talviewer {
namespace {

using Env = OperatorEnvironment;
constexpr auto kPosix = OperatorPlatform::kPosix;
constexpr auto kWindows = OperatorPlatform::kWindows;

TEST(OperatorFile, IsTheNamedFileOrTheConfigPlaceOfTheUser) {
    struct Row {
        const char* what;
        Env env;
        OperatorPlatform platform;
        std::string path;  // empty: nowhere to look
        std::string says;  // in the sentence for a missing file
    };
    const std::vector<Row> rows = {
        {"TALVIEWER_OPERATOR wins",
         {"/k/op.pem", "/x", "/h", "C:\\A"},
         kPosix,
         "/k/op.pem",
         "TALVIEWER_OPERATOR names"},
        {"empty TALVIEWER_OPERATOR is unset",
         {"", "/x", "/h", {}},
         kPosix,
         "/x/talviewer/operator.pem",
         "put it there, or name it with TALVIEWER_OPERATOR"},
        {"relative XDG_CONFIG_HOME is ignored",
         {{}, "cfg", "/h", {}},
         kPosix,
         "/h/.config/talviewer/operator.pem",
         "talpki operator"},
        {"empty XDG_CONFIG_HOME is ignored",
         {{}, "", "/h", {}},
         kPosix,
         "/h/.config/talviewer/operator.pem",
         "/h/.config/talviewer/operator.pem"},
        {"no HOME", {{}, {}, {}, {}}, kPosix, "", "HOME is not set"},
        {"Windows uses APPDATA",
         {{}, "/x", "/h", "C:\\Users\\a\\AppData\\Roaming"},
         kWindows,
         "C:\\Users\\a\\AppData\\Roaming\\talviewer\\operator.pem",
         "AppData"},
        {"Windows without APPDATA", {{}, "/x", "/h", {}}, kWindows, "", "APPDATA is not set"},
        {"TALVIEWER_OPERATOR on Windows",
         {"D:\\op.pem", {}, {}, {}},
         kWindows,
         "D:\\op.pem",
         "D:\\op.pem"},
    };
    for (const Row& row : rows) {
        const OperatorFilePlace place = OperatorFile(row.env, row.platform);
        EXPECT_EQ(place.path, row.path) << row.what;
        EXPECT_NE(place.missing.find(row.says), std::string::npos)
            << row.what << ": " << place.missing;
    }
}

std::string Block(const std::string& label, const std::string& body = "TUlJQgo=\n") {
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

TEST(OperatorPem, MustHoldOneCertificateAndOneUnencryptedKey) {
    const std::string cert = Block("CERTIFICATE");
    const std::string key = Block("PRIVATE KEY");
    struct Row {
        const char* what;
        std::string pem;
        std::optional<std::string> says;  // nullopt: usable
    };
    const std::vector<Row> rows = {
        {"talpki's file: key then certificate", key + cert, std::nullopt},
        {"text around the blocks, CRLF lines, an RSA key",
         "subject=CN = alice\r\n" + cert + "Bag Attributes\r\n" + Block("RSA PRIVATE KEY"),
         std::nullopt},
        {"empty", "", "holds no certificate"},
        {"certificate alone", cert, "holds no private key"},
        {"key alone", key, "holds no certificate"},
        {"a chain", key + cert + cert, "holds 2 certificates"},
        {"two keys", key + Block("EC PRIVATE KEY") + cert, "holds 2 private keys"},
        {"PKCS#8 encrypted", cert + Block("ENCRYPTED PRIVATE KEY"), "is encrypted"},
        {"legacy encrypted",
         cert +
             Block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nQQ==\n"),
         "is encrypted"},
        {"cut short", cert + "-----BEGIN PRIVATE KEY-----\nTUlJ\n", "cut short"},
        {"a block's END for another label does not close it",
         cert + "-----BEGIN PRIVATE KEY-----\n-----END CERTIFICATE-----\n", "cut short"},
        {"too large", key + cert + std::string(kMaxOperatorFile, '\n'), "larger than 64 KiB"},
    };
    for (const Row& row : rows) {
        const std::optional<std::string> why = WhyNotOperatorPem(row.pem, "/h/op.pem");
        if (!row.says) {
            EXPECT_EQ(why, std::nullopt) << row.what;
            continue;
        }
        ASSERT_TRUE(why) << row.what;
        EXPECT_NE(why->find(*row.says), std::string::npos) << row.what << ": " << *why;
        EXPECT_NE(why->find("/h/op.pem"), std::string::npos) << row.what << ": " << *why;
    }
}

}  // namespace
}  // namespace talviewer

// The operator's certificate and key with CryptoAPI (see operator_identity.h): the PEM file is
// split into its blocks, the key imported into a key container of its own, and the proof signed
// as common/operator_proof.h defines it (RSA, PKCS#1 v1.5 over SHA-256, as OpenSSL signs there).
#include "viewer/win32/operator_identity.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "common/operator_proof.h"
#include "viewer/win32/support.h"
#include "viewer/win32/tls.h"

namespace talviewer {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

using Bytes = std::vector<BYTE>;

// The DER bytes of the first PEM block labelled `label` in `text`; empty if there is none.
Bytes PemBlock(const std::string& text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const auto from = text.find(begin);
    const auto to = from == std::string::npos ? from : text.find(end, from);
    if (to == std::string::npos)
        return {};
    const std::string block = text.substr(from, to + end.size() - from);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    Bytes der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return {};
    der.resize(size);
    return der;
}

// CryptDecodeObjectEx into bytes of our own.
Bytes Decode(LPCSTR type, const Bytes& der) {
    BYTE* out = nullptr;
    DWORD size = 0;
    if (der.empty() ||
        !CryptDecodeObjectEx(kEncoding, type, der.data(), static_cast<DWORD>(der.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size))
        return {};
    Bytes bytes(out, out + size);
    LocalFree(out);
    return bytes;
}

// One DER element at `at` in `der`: its tag, and its contents as [begin, end). Definite
// lengths of up to four bytes, as keys need; false when it does not fit in `der`.
struct Element {
    BYTE tag = 0;
    std::size_t begin = 0, end = 0;
};
bool Next(const Bytes& der, std::size_t at, Element& element) {
    if (at + 2 > der.size())
        return false;
    element.tag = der[at];
    std::size_t length = der[at + 1], begin = at + 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || begin + count > der.size())
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | der[begin + i];
        begin += count;
    }
    if (length > der.size() - begin)
        return false;
    element.begin = begin;
    element.end = begin + length;
    return true;
}

// The RSAPrivateKey inside a PKCS#8 PrivateKeyInfo (SEQUENCE { version, SEQUENCE { OID, params },
// OCTET STRING }), which Wine's CryptDecodeObjectEx does not take; empty with `why` otherwise.
Bytes RsaKeyOfPkcs8(const Bytes& der, std::string& why) {
    static constexpr BYTE kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x01, 0x01};
    Element info, version, algorithm, oid, key;
    if (!Next(der, 0, info) || info.tag != 0x30 || !Next(der, info.begin, version) ||
        version.tag != 0x02 || !Next(der, version.end, algorithm) || algorithm.tag != 0x30 ||
        !Next(der, algorithm.end, key) || key.tag != 0x04 || !Next(der, algorithm.begin, oid)) {
        why = "it holds no private key";
        return {};
    }
    if (oid.end - algorithm.begin != sizeof kRsaOid ||
        !std::equal(kRsaOid, kRsaOid + sizeof kRsaOid,
                    der.begin() + static_cast<std::ptrdiff_t>(algorithm.begin))) {
        why = "its key is not an RSA key, the only kind this viewer can use";
        return {};
    }
    return Bytes(der.begin() + static_cast<std::ptrdiff_t>(key.begin),
                 der.begin() + static_cast<std::ptrdiff_t>(key.end));
}

// The RSA key as a PRIVATEKEYBLOB for CryptImportKey, from PKCS#8 ("PRIVATE KEY", as talpki
// writes it) or PKCS#1 ("RSA PRIVATE KEY"); empty with `why` otherwise.
Bytes RsaKeyBlob(const std::string& text, std::string& why) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
        why = "its key is protected by a passphrase, and the viewer asks for none";
        return {};
    }
    Bytes rsa = PemBlock(text, "RSA PRIVATE KEY");
    if (rsa.empty())
        rsa = RsaKeyOfPkcs8(PemBlock(text, "PRIVATE KEY"), why);
    Bytes blob = rsa.empty() ? Bytes() : Decode(PKCS_RSA_PRIVATE_KEY, rsa);
    if (blob.empty() && why.empty())
        why = "its RSA key cannot be read";
    SecureZeroMemory(rsa.data(), rsa.size());
    return blob;
}

std::string Code(DWORD error) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(error));
    return text;
}

}  // namespace

namespace {

// A variable of the process's environment in UTF-8, as the portable rule takes it.
std::optional<std::string> Variable(const wchar_t* name) {
    wchar_t value[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4)
        return std::nullopt;
    return Utf8(std::wstring(value, n));
}

}  // namespace

OperatorFilePlace OperatorFileOfThisUser() {
    return OperatorFile({.operator_file = Variable(L"TALVIEWER_OPERATOR"),
                         .xdg_config_home = std::nullopt,
                         .home = std::nullopt,
                         .appdata = Variable(L"APPDATA")},
                        OperatorPlatform::kWindows);
}

std::unique_ptr<OperatorIdentity> OperatorIdentity::Load(const OperatorFilePlace& place,
                                                         std::string& why) {
    const std::wstring path = Wide(place.path);
    std::ifstream file(path.c_str(), std::ios::binary);
    if (path.empty() || !file) {
        why = place.missing;
        return nullptr;
    }
    std::string text(kMaxOperatorFile + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::unique_ptr<OperatorIdentity> identity(new OperatorIdentity());
    std::optional<std::string> unusable = WhyNotOperatorPem(text, place.path);
    if (!unusable) {
        const std::string problem = identity->Take(text);
        if (!problem.empty())
            unusable =
                "The operator certificate " + place.path + " cannot be used: " + problem + ".";
    }
    SecureZeroMemory(text.data(), text.size());
    if (unusable) {
        why = *unusable;
        return nullptr;
    }
    return identity;
}

std::string OperatorIdentity::Take(const std::string& text) {
    std::string problem;
    Bytes blob = RsaKeyBlob(text, problem);
    const Bytes der = PemBlock(text, "CERTIFICATE");
    if (problem.empty() && !(certificate_ = CertCreateCertificateContext(
                                 X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()))))
        problem = "it holds no certificate";
    if (problem.empty()) {
        // A name of this process's own: two viewers at once must not share a container.
        container_ = L"talviewer operator " + std::to_wstring(GetCurrentProcessId()) + L" " +
                     std::to_wstring(GetTickCount64());
        if (!CryptAcquireContextW(&provider_, container_.c_str(), MS_ENH_RSA_AES_PROV_W,
                                  PROV_RSA_AES, CRYPT_NEWKEYSET) ||
            // Not exportable: neither the proof nor SChannel (nor Wine's) needs the key back.
            !CryptImportKey(provider_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key_))
            problem = "its key cannot be imported (" + Code(GetLastError()) + ")";
    }
    SecureZeroMemory(blob.data(), blob.size());
    return problem.empty() ? Attach() : problem;
}

// The imported key must be the certificate's (or every proof would be refused as forged), and
// the certificate learns where its key is, for SChannel.
std::string OperatorIdentity::Attach() {
    DWORD size = 0;
    CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
    Bytes info(size);
    auto* key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
    if (size == 0 ||
        !CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, key, &size) ||
        !CertComparePublicKeyInfo(X509_ASN_ENCODING, &certificate_->pCertInfo->SubjectPublicKeyInfo,
                                  key))
        return "its key is not the certificate's";
    CRYPT_KEY_PROV_INFO where_key{};
    where_key.pwszContainerName = container_.data();
    where_key.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
    where_key.dwProvType = PROV_RSA_AES;
    where_key.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0, &where_key))
        return "its certificate cannot be given its key (" + Code(GetLastError()) + ")";
    return {};
}

OperatorIdentity::~OperatorIdentity() {
    if (certificate_)
        CertFreeCertificateContext(certificate_);
    if (key_)
        CryptDestroyKey(key_);
    if (provider_) {
        CryptReleaseContext(provider_, 0);
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                             CRYPT_DELETEKEYSET);
    }
}

std::optional<std::string> OperatorIdentity::Answer(std::string_view name,
                                                    std::string_view nonce) const {
    const std::string message = opproof::SignedMessage(name, nonce);
    HCRYPTHASH hash = 0;
    DWORD size = 0;
    Bytes signature;
    if (CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()),
                      static_cast<DWORD>(message.size()), 0) &&
        CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size)) {
        signature.resize(size);
        if (!CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size))
            signature.clear();
        signature.resize(std::min<std::size_t>(signature.size(), size));
    }
    if (hash)
        CryptDestroyHash(hash);
    if (signature.empty())
        return std::nullopt;
    // CryptoAPI writes the signature least significant byte first; PKCS#1 is big-endian.
    std::reverse(signature.begin(), signature.end());
    const auto* der = reinterpret_cast<const char*>(certificate_->pbCertEncoded);
    return opproof::FormatAnswer(
        {std::string(der, certificate_->cbCertEncoded),
         std::string(reinterpret_cast<const char*>(signature.data()), signature.size())});
}

}  // namespace talviewer

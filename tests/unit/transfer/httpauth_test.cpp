// MD5, Base64 and the Digest answer against published vectors.  The Digest
// values beyond RFC 2617's own example were computed from the RFC's
// definitions with an independent MD5 (Python's hashlib).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/http.h"
#include "transfer/md5.h"

namespace {

// Feeds the text in steps of `piece` bytes, or in one go when piece is 0. The 80-byte vector in
// steps of 7 makes eleven full pieces and one of 3, and the piece that starts at byte 63 crosses
// the 64-byte block border.
std::string md5_hex(const std::string& text, size_t piece = 0) {
    md5_context c;
    md5_starts(&c);
    if (piece == 0) piece = text.size() ? text.size() : 1;
    for (size_t i = 0; i < text.size(); i += piece)
        md5_update(&c, text.data() + i, std::min(piece, text.size() - i));
    unsigned char digest[16];
    md5_finish(&c, digest);
    // Room for 32 hex digits and the final NUL.
    char hex[33];
    make_hex(hex, digest);
    return hex;
}

// Base64 writes four characters for each started group of three bytes, plus a NUL here, so this
// buffer serves texts of up to 189 bytes.
std::string base64(const std::string& text) {
    char out[256];
    base64_encode(text.data(), text.size(), out);
    return out;
}

// The RFC 2617 section 3.5 challenge, with extra parameters as given.
std::string rfc_challenge(const char* extra) {
    // The text begins with the blank that follows the scheme word in a header, since the parser is
    // given just the part after that word.
    return std::string(" realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"") + extra;
}

// Parses the challenge and answers it with a fixed user, password, path and client nonce. Fixing
// the nonce, which clients normally choose at random, makes the response repeatable. The header is
// copied before it is freed, and the challenge is released last.
std::string answer(const std::string& challenge, const char* method = "GET") {
    digest_challenge parsed;
    parse_digest_challenge(challenge.c_str(), &parsed);
    char* value = digest_authorization(&parsed, "Mufasa", "Circle Of Life", method,
                                       "/dir/index.html", "0a4f113b", nullptr);
    std::string result = value;
    free(value);
    free_digest_challenge(&parsed);
    return result;
}

// Skips the 10 characters of `response="` and takes the 32 hex digits after them. A header without
// the field gives an empty string, which matches no expected value.
std::string response_of(const std::string& header) {
    size_t at = header.find("response=\"");
    return at == std::string::npos ? "" : header.substr(at + 10, 32);
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    struct { const char* in; const char* out; } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& v : vectors) {
        EXPECT_EQ(md5_hex(v.in), v.out) << v.in;
        // Fed in odd pieces across block borders, the digest is the same.
        EXPECT_EQ(md5_hex(v.in, 7), v.out) << v.in;
    }
    // Padding edges: 55, 56 and 64 bytes.
    EXPECT_EQ(md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // Padding needs at least 9 bytes, a marker and the 8-byte length. 55 + 9 fills one block
    // exactly, while 56 + 9 = 65 spills into a second.
    EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // The data fills its block completely, so the padding makes up a block of its own.
    EXPECT_EQ(md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(Base64, Rfc4648Vectors) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
    EXPECT_EQ(base64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
    // The length is given because the literal ends in a NUL that belongs to the data. The 24 bits
    // split into 63, 63, 56 and 0, giving "/", "/", "4" and "A"; the bytes above 127 would come
    // out wrong if they were sign-extended.
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
    EXPECT_EQ(base64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Digest, Rfc2617Example) {
    // Of the two offered qop values "auth" is chosen, and the algorithm is written as "MD5"
    // although the challenge names none. The whole header is compared, so field order and quoting
    // are fixed as well.
    std::string header = answer(rfc_challenge(", qop=\"auth,auth-int\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    EXPECT_EQ(header,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "nc=00000001, cnonce=\"0a4f113b\", qop=\"auth\", algorithm=\"MD5\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
              "response=\"6629fae49393a05397450978507c4ef1\"");
}

TEST(Digest, VariantsFromTheDefinitions) {
    // Without qop the answer carries no cnonce. An unquoted qop gives the same response as the
    // quoted one above, and leaving out opaque does not change it, as opaque is no input to the
    // hash. In the last row a second realm is ignored: the first one stays in the header and in
    // the hash.
    struct { const char* extra; const char* method; const char* response; bool has_qop; } cases[] = {
        {"", "GET", "670fd8c2df070c60b045671b8b24ff02", false},                 // no qop
        {", qop=auth", "GET", "6629fae49393a05397450978507c4ef1", true},
        {", qop=\"auth-int\"", "GET", "5e6610ecf9ba3017a4870ad48e3ad30b", true},  // empty body
        {", algorithm=MD5-Sess, qop=\"auth\"", "POST", "3acf7456ee8a0f9def581bcfc1b5b99e", true},
        {",realm=\"second\" , qop=\"auth\"", "GET", "6629fae49393a05397450978507c4ef1", true},
    };
    for (auto& c : cases) {
        std::string header = answer(rfc_challenge(c.extra), c.method);
        EXPECT_EQ(response_of(header), c.response) << c.extra;
        EXPECT_EQ(header.find("cnonce=") != std::string::npos, c.has_qop) << c.extra;
        EXPECT_NE(header.find("realm=\"testrealm@host.com\""), std::string::npos) << c.extra;
    }
    // The algorithm goes back in the server's own spelling, here in lower case.
    EXPECT_NE(answer(rfc_challenge(", algorithm=md5-sess")).find("algorithm=\"md5-sess\""),
              std::string::npos);
}

TEST(Digest, ParameterSlotsAndLimits) {
    digest_challenge parsed;
    // A name that begins with a slot's name fills that slot; unknown names drop.
    parse_digest_challenge(" realmx=a, stale=false,nonce=b,  opaque=\"o p\"", &parsed);
    // "realmx" begins with "realm", so its value lands in that slot.
    EXPECT_STREQ(parsed.value[df_realm], "a");
    EXPECT_STREQ(parsed.value[df_nonce], "b");
    EXPECT_STREQ(parsed.value[df_opaque], "o p");
    EXPECT_STREQ(parsed.value[df_algorithm], "MD5");
    // An absent qop stays null, whereas an absent algorithm gets the default "MD5".
    EXPECT_EQ(parsed.value[df_qop], nullptr);
    // 127 characters is the longest value accepted; FaultsEndTheRun shows that 128 ends the
    // process.
    std::string ok = " realm=\"" + std::string(127, 'r') + "\", nonce=n";
    // Freed before the same variable is filled again, or the first set of values would be lost.
    free_digest_challenge(&parsed);
    parse_digest_challenge(ok.c_str(), &parsed);
    EXPECT_EQ(strlen(parsed.value[df_realm]), 127u);
    free_digest_challenge(&parsed);
}

TEST(DigestDeathTest, FaultsEndTheRun) {
    // Realm and nonce are both required. A comma with nothing after it, or a name with no value,
    // is a syntax error. The row of 40 letters parses as an unknown parameter, so it fails later,
    // for its missing fields.
    struct { std::string text; const char* message; } cases[] = {
        {" realm=a", "lack fields"},
        {" nonce=a", "lack fields"},
        {" realm=a, nonce=b, ", "syntax error"},
        {" realm=", "syntax error"},
        {" realm=\"" + std::string(128, 'r') + "\", nonce=n", "parse auth header error"},
        {" " + std::string(32, 'x'), "parse auth header error"},   // ends inside a full-length name
        {" " + std::string(40, 'x'), "lack fields"},             // cut name, the rest is its value
    };
    // The exit(0) gives a parse that wrongly returns a status different from the expected 1, so
    // acceptance is reported as a failure.
    for (auto& c : cases)
        EXPECT_EXIT(
            {
                digest_challenge parsed;
                parse_digest_challenge(c.text.c_str(), &parsed);
                exit(0);
            },
            testing::ExitedWithCode(1), c.message)
            << c.text;
}

TEST(DigestDeathTest, OverlongValueIsRefusedNotCut) {
    // Each value has 120 characters and passes the parser's limit of 127. Together with a path of
    // 101 they are too long for the answer, so the fault arises while the header is built.
    std::string challenge = " realm=\"" + std::string(120, 'r') + "\", nonce=\"" +
                            std::string(120, 'n') + "\", opaque=\"" + std::string(120, 'o') +
                            "\", qop=auth";
    EXPECT_EXIT(
        {
            digest_challenge parsed;
            parse_digest_challenge(challenge.c_str(), &parsed);
            digest_authorization(&parsed, "user", "pw", "GET", ("/" + std::string(100, 'p')).c_str(),
                                 "0a4f113b", nullptr);
            exit(0);
        },
        testing::ExitedWithCode(1), "buffer overflow");
}

TEST(BasicDeathTest, Answer) {
    // Fields not set below are zero. The casts are needed because the members point to non-const
    // text.
    http_target target{};
    target.user = const_cast<char*>("Aladdin");
    target.password = const_cast<char*>("open sesame");
    target.path = const_cast<char*>("/");
    // The scheme word matches in lower case too, and user and password are joined by a colon
    // before encoding, giving the same text as the last Base64 vector.
    char* value = build_authorization("basic realm=x", &target, method_get, nullptr);
    EXPECT_STREQ(value, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    free(value);
    // A scheme other than those supported ends the process instead of returning null.
    EXPECT_EXIT(build_authorization("Negotiate", &target, method_get, nullptr),
                testing::ExitedWithCode(1), "no response from server");
    std::string long_password(300, 'p');
    // The target stores just the pointer, so long_password has to outlive the call. Encoded, the
    // 308 bytes of user, colon and password would take 412 characters.
    target.password = long_password.data();
    EXPECT_EXIT(build_authorization("Basic realm=x", &target, method_get, nullptr),
                testing::ExitedWithCode(1), "buffer overflow");
}

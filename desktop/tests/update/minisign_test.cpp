// Signature checks against vectors that Debian's minisign makes at test time, in both of its
// algorithms, and the ways a signature or a package can be wrong.
#include "norvane/update/minisign.hpp"

#include <gtest/gtest.h>

#include "norvane/testing/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

using norvane::testing::fresh_dir;
using norvane::testing::make_key;
using norvane::testing::sign;

// 1 << 24 is 16,777,216 bytes, far above the 300,000-byte package, so the size cap only matters in
// the test that passes its own cap of 1000.
constexpr uint64_t kMax = 1 << 24;

// Each test gets a fresh directory, a key pair named "release" made in it, and a package file to
// sign and check.
class MinisignTest : public ::testing::Test {
 protected:
  // The package is 300,000 bytes, each computed from its index, so the content is not uniform and
  // a flipped byte changes what is signed.
  void SetUp() override {
    dir = fresh_dir("minisign");
    key = make_key(dir, "release");
    package = dir / "package.tar.gz";
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    norvane::testing::write_file(package, bytes);
  }
  // EXPECT_TRUE is used here instead of ASSERT_TRUE because the ASSERT macros can only be used in
  // functions returning void.
  MinisignPublicKey public_key() {
    auto k = parse_public_key_file(norvane::testing::read_file(key.pub));
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
    return k.value();
  }
  // A parse failure is passed on as the result's error, so a test sees parse and verification
  // refusals through the same call; the package and the kMax cap are fixed by the fixture.
  Result<Unit, std::string> verify(const std::filesystem::path& sig_file) {
    auto sig = parse_signature(norvane::testing::read_file(sig_file));
    if (!sig.ok()) return err(sig.error());
    return verify_file(public_key(), sig.value(), package, kMax);
  }

  std::filesystem::path dir, package;
  norvane::testing::MinisignKey key;
};

// Both signature kinds are made from the same key and package: legacy false gives the prehashed
// form, legacy true the plain one.
TEST_F(MinisignTest, BothAlgorithmsOfMinisignVerify) {
  for (bool legacy : {false, true}) {
    auto sig_file = sign(key, package, legacy);
    auto sig = parse_signature(norvane::testing::read_file(sig_file));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    // The sign helper is called here without a comment, and the test expects this trusted comment
    // to come back from the parsed signature.
    EXPECT_EQ(sig->trusted_comment, "norvane test");
    auto r = verify(sig_file);
    // The "Ed: " or "ED: " prefix tells which of the two algorithms failed.
    EXPECT_TRUE(r.ok()) << (legacy ? "Ed: " : "ED: ") << (r.ok() ? "" : r.error());
  }
}

// The built-in key form must be the base64 of the whole public key file, so decoding it has to
// yield the same key bytes as parsing the file directly.
TEST_F(MinisignTest, TheBuiltInFormIsTheBase64OfTheKeyFile) {
  std::string file = norvane::testing::read_file(key.pub);
  // Base64 by the system's tool, as the publishing guide tells.
  ASSERT_TRUE(norvane::testing::run_tool({"sh", "-c", "base64 -w0 release.pub > release.pub.b64"}, dir));
  auto k = parse_public_key_base64(norvane::testing::read_file(dir / "release.pub.b64"));
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->key, public_key().key);
  // The comment line names the key id as minisign prints it.
  EXPECT_NE(file.find(key_id_text(k->key_id)), std::string::npos);
}

// A key pair made separately has its own key id, so the refusal happens on the id and its message
// names the signing key.
TEST_F(MinisignTest, WrongKeyIdIsRefusedByName) {
  auto other = make_key(dir, "other");
  auto r = verify(sign(other, package, false));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("signée par la clé"), std::string::npos) << r.error();
}

TEST_F(MinisignTest, SignatureOfAnotherKeyWithTheSameIdFails) {
  // An attacker can copy our key id into a signature of their own key.
  auto other = make_key(dir, "other");
  auto sig = parse_signature(norvane::testing::read_file(sign(other, package, false)));
  ASSERT_TRUE(sig.ok());
  // Only the key id is replaced, so the id comparison passes and the refusal can come only from
  // checking the signature bytes against our public key.
  MinisignSignature forged = sig.value();
  forged.key_id = public_key().key_id;
  EXPECT_FALSE(verify_file(public_key(), forged, package, kMax).ok());
}

TEST_F(MinisignTest, ModifiedTrustedCommentFails) {
  // The trusted comment is given here so that it holds a known text to alter.
  auto sig_file = sign(key, package, false, "timestamp:1 file:norvane-drive-0.2.0.tar.gz");
  std::string text = norvane::testing::read_file(sig_file);
  auto at = text.find("0.2.0");
  ASSERT_NE(at, std::string::npos);
  // "9.9.9" has the same length as "0.2.0", so the file still parses and only the global signature
  // over the comment can catch the change.
  text.replace(at, 5, "9.9.9");
  norvane::testing::write_file(sig_file, text);
  auto r = verify(sig_file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "le commentaire de confiance ne correspond pas à la signature");
}

// Each round signs the unaltered package, flips the lowest bit of the middle byte (byte 150,000),
// checks the refusal, then flips it back so the next round starts from the original bytes.
TEST_F(MinisignTest, TamperedPackageFailsInBothAlgorithms) {
  for (bool legacy : {false, true}) {
    auto sig_file = sign(key, package, legacy);
    std::string bytes = norvane::testing::read_file(package);
    bytes[bytes.size() / 2] ^= 1;
    norvane::testing::write_file(package, bytes);
    auto r = verify(sig_file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "le paquet ne correspond pas à sa signature");
    bytes[bytes.size() / 2] ^= 1;
    norvane::testing::write_file(package, bytes);
  }
}

TEST_F(MinisignTest, TruncatedOrMalformedSignatureFilesDoNotParse) {
  std::string whole = norvane::testing::read_file(sign(key, package, false));
  std::vector<std::string> bad = {
      "", whole.substr(0, whole.size() / 2),                 // cut in the middle
      whole.substr(0, whole.rfind('\n', whole.size() - 2)),  // the global signature missing
      whole.substr(0, whole.size() - 10) + "\n",             // the global signature cut short
  };
  // The first character after the first newline is the first base64 character of the signature
  // line, which encodes the algorithm.
  std::string altered_alg = whole;
  altered_alg[altered_alg.find('\n') + 1] = 'A';  // "RU…" no longer decodes to "ED"
  bad.push_back(altered_alg);
  for (const auto& text : bad) EXPECT_FALSE(parse_signature(text).ok()) << text;
}

// The cap of 1000 bytes is far below the 300,000-byte package, so the size check must refuse it.
TEST_F(MinisignTest, PackageOverTheCapIsRefusedBeforeReading) {
  auto sig = parse_signature(norvane::testing::read_file(sign(key, package, true)));
  ASSERT_TRUE(sig.ok());
  auto r = verify_file(public_key(), sig.value(), package, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "le paquet est trop grand");
}

// Only canonical padded base64 decodes: a missing pad, a pad in mid-group, data after a pad,
// nonzero unused bits as in "TR==", spaces, a newline and text after a finished group are each
// refused.
TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64("TWFu").value_or("?"), "Man");
  EXPECT_EQ(decode_base64("TWE=").value_or("?"), "Ma");
  EXPECT_EQ(decode_base64("TQ==").value_or("?"), "M");
  for (const char* bad : {"", "TWE", "TW=u", "TQ=A", "TR==", "T Q==", "TWFu\n", "====", "TQ==TQ=="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

}  // namespace
}  // namespace norvane::update

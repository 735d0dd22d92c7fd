/*
 * Runs verify_minisign on signatures made by real signing and compares its verdicts with those of
 * the minisign program, started as a separate process. Each signing leaves its .minisig file
 * beside the signed file, where the fixture's helpers look for it, so the latest signing decides
 * what they read.
 */
#include "desktop/updates/updater.hpp"

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "desktop/app_config/build_settings.hpp"
#include "desktop/updates/update_test_fixture.hpp"

namespace desktop::updates {
namespace {

using testing::UpdateFixture;
using Verified = std::expected<void, std::string>;

// Each test gets its own directory and file. The file's path is built from dir, so dir must stay
// declared before it.
struct SignatureTest : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path file = dir / "velmor-desktop";
  std::string pubkey{app_config::updater_pubkey()};

  SignatureTest() { test_support::write_text(file, "the new executable\n"); }

  std::string minisig() const { return test_support::read_text(file.string() + ".minisig"); }
  // minisign's own verdict with the build's public key.
  bool minisign_accepts() const {
    // The key is kept as base64 of the whole public key file, so decoding it gives the file that
    // -p expects.
    const auto pub = dir / "updater.pub";
    test_support::write_text(pub, *base::text::base64_decode(pubkey));
    auto verified = test_support::run_peer({"minisign", "-V", "-q", "-p", pub.string(), "-m", file.string()});
    return verified && verified->exit_code == 0;
  }
};

TEST_F(SignatureTest, BothFormsOfTheBuildKeyAreAcceptedAsMinisignAcceptsThem) {
  // Every pass signs the file again, so minisign judges the signature just made and not the one of
  // the pass before.
  for (const bool prehashed : {true, false}) {
    const auto signature = UpdateFixture::sign(file, prehashed);
    EXPECT_TRUE(verify_minisign(test_support::read_text(file), signature, pubkey)) << prehashed;
    EXPECT_TRUE(minisign_accepts()) << prehashed;
  }
}

TEST_F(SignatureTest, EachFaultHasItsOwnText) {
  const auto data = test_support::read_text(file);
  auto flipped = data;
  // Turns the space after "the" into "!" and leaves the length as it was, so only the signed
  // content differs.
  flipped[3] ^= 1;
  const auto signature = UpdateFixture::sign(file);
  // Must be read before the other key signs the same file below, which replaces the .minisig file.
  const auto sig_text = minisig();

  // Another key pair's signature.
  const auto other_key = dir / "other.key";
  // -W makes a key without a password, so neither command stops to ask for one.
  ASSERT_EQ(test_support::run_peer({"minisign", "-G", "-W", "-p", (dir / "other.pub").string(), "-s", other_key.string()})->exit_code, 0);
  ASSERT_EQ(test_support::run_peer({"minisign", "-S", "-s", other_key.string(), "-m", file.string()})->exit_code, 0);
  const auto other = base::text::base64_encode(minisig());

  // The trusted comment edited after signing.
  auto altered_text = sig_text;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The searched text is 18 characters long, so the insertion lands at the start of the
  // comment's own text.
  const auto at = altered_text.find("\ntrusted comment: ");
  altered_text.insert(at + 18, "edited ");
  const auto altered = base::text::base64_encode(altered_text);

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a changed byte", flipped, signature, "the update's signature does not match the downloaded file"},
      {"another key", data, other, "the update was signed with another key"},
      {"an altered trusted comment", data, altered, "the trusted comment of the update's signature was altered"},
      {"not a signature", data, base::text::base64_encode("untrusted comment: x\n"),
       "the update's signature is not a minisign signature"},
      {"not base64", data, "%%%", "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_minisign(c.data, c.signature, pubkey), Verified(std::unexpected(c.error)))
        << c.name;
  // Valid base64 of two lines, so the decoding succeeds and the refusal comes from what the lines
  // hold.
  EXPECT_EQ(verify_minisign(data, signature, base::text::base64_encode("x\ny\n")),
            Verified(std::unexpected(std::string("the release key is not a minisign public key"))));
}

}  // namespace
}  // namespace desktop::updates

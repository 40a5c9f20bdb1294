/*
 * Checks the digest, HMAC, Base64 and random helpers, mostly against published test vectors.
 * Incremental hashing is compared with one-shot results over many ways of cutting the input, since
 * buffering across block boundaries is where the two could differ. The file cases use a temporary
 * folder and also check which error comes back when reading fails.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <string>

namespace tessora::support {
namespace {

std::string hex(const Bytes& bytes) {
  return to_hex(bytes);
}

TEST(CryptoTest, Md5MatchesPublishedVectors) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_hex(c.input), c.digest) << c.input;
    EXPECT_EQ(hex(md5_raw(c.input)), c.digest);

    // The same digest when the input arrives in chunks of every size.
    for (std::size_t chunk = 1; chunk <= 7; ++chunk) {
      // A hasher is built for each chunk size, so no state carries over. substr shortens the last
      // piece: "abc" in chunks of 2 arrives as "ab" and "c". The empty input gets no update at
      // all, so finishing right away must work too.
      Md5 md5;
      for (std::size_t i = 0; i < c.input.size(); i += chunk)
        md5.update(std::string_view(c.input).substr(i, chunk));
      EXPECT_EQ(md5.finish_hex(), c.digest) << c.input << " in chunks of " << chunk;
    }
  }
}

TEST(CryptoTest, Md5CanBeResetAndMoved) {
  Md5 md5;
  md5.update(std::string_view("discarded"));
  md5.reset();
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  md5.update(std::span<const std::uint8_t>(abc));
  // The state has to travel with the move: the digest of "abc" comes from the new object.
  // Finishing ends a computation, so reset comes before the object is used again.
  Md5 moved = std::move(md5);
  EXPECT_EQ(moved.finish_hex(), "900150983cd24fb0d6963f7d28e17f72");
  moved.reset();
  EXPECT_EQ(moved.finish_hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptoTest, ShaDigestsMatchPublishedVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // At 56 bytes the message leaves no room for the marker byte and the 8-byte length in its
  // 64-byte block, so padding spills into a second one.
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
  EXPECT_EQ(hex(sha1_raw("abc")), sha1_hex("abc"));
}

TEST(CryptoTest, OnePassDigestsEqualSeparateMd5AndSha256) {
  // Lengths around the padding of a 64-byte block (55 and 56: one final block or two) and around the
  // hashing block, fed whole and in odd chunks that straddle their boundaries.
  constexpr std::size_t kBlock = Md5Sha256::kHashBlockBytes;
  std::string data(3 * kBlock + 77, '\0');
  // Without the i / 7 term the bytes would repeat every 256 positions, and a block hashed twice or
  // out of order could go unnoticed. For example, i = 7 gives 917 + 1 = 918, which is 150 after
  // the mask.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  const auto bytes = [&](std::size_t n) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), n);
  };
  // 119 and 120 repeat the padding edge one block later: 119 + 1 + 8 = 128 fills two blocks
  // exactly, while 120 needs a third.
  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{56}, std::size_t{63}, std::size_t{64},
        std::size_t{119}, std::size_t{120}, std::size_t{129}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 13,
        data.size()}) {
    const std::string_view input(data.data(), length);
    const Bytes md5 = md5_raw(input);
    const Bytes sha256 = sha256_raw(input);
    // The first step feeds the input whole. With kBlock + 3, an input of 2 * kBlock + 13 bytes
    // arrives as kBlock + 3 and then kBlock + 10, so both updates cross a hashing block and leave
    // a remainder to carry.
    for (std::size_t chunk :
         {std::max<std::size_t>(length, 1), std::size_t{1000}, kBlock + 3, std::size_t{7}}) {
      if (chunk == 7 && length > kBlock + 1) continue;  // byte-sized chunks for the shorter inputs only
      // Switching SHA-256 off must leave its result absent, not zeroed, and must not change the
      // MD5.
      for (bool with_sha256 : {true, false}) {
        Md5Sha256 digests(with_sha256);
        for (std::size_t at = 0; at < length; at += chunk) {
          digests.update(bytes(length).subspan(at, std::min(chunk, length - at)));
        }
        const BodyDigests got = digests.finish();
        EXPECT_EQ(Bytes(got.md5.begin(), got.md5.end()), md5) << length << " in chunks of " << chunk;
        ASSERT_EQ(got.sha256.has_value(), with_sha256);
        if (with_sha256) {
          EXPECT_EQ(Bytes(got.sha256->begin(), got.sha256->end()), sha256)
              << length << " in chunks of " << chunk;
        }
      }
    }
    const BodyDigests whole = md5_sha256(bytes(length));
    EXPECT_EQ(to_hex(whole.md5), to_hex(md5));
    ASSERT_TRUE(whole.sha256.has_value());
    EXPECT_EQ(to_hex(*whole.sha256), to_hex(sha256));
  }
  EXPECT_EQ(to_hex(md5_sha256({}, false).md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptoTest, HmacMatchesPublishedVectors) {
  const std::string key_0b(20, '\x0b');
  // Keys of 80 and 131 bytes exceed the 64-byte block of both hashes, so HMAC hashes them first.
  // The shorter keys are padded with zeros instead.
  const std::string long_key_sha1(80, '\xaa');
  const std::string long_key_sha256(131, '\xaa');
  const std::string long_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";

  EXPECT_EQ(hex(hmac_sha1(key_0b, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmac_sha1(long_key_sha1, long_key_text)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");

  EXPECT_EQ(hex(hmac_sha256(key_0b, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha256(long_key_sha256, long_key_text)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CryptoTest, HmacAcceptsAnEmptyKey) {
  // HMAC pads an empty key like any other short one, so it has to give a digest and not an error.
  EXPECT_EQ(hex(hmac_sha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, Base64RoundTripsPublishedVectors) {
  // One leftover byte gives two characters and "==", two give three and "=". The last case passes
  // its length explicitly, because a plain C string would end at the zero byte.
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.data);
  }
  EXPECT_EQ(base64_encode(md5_raw("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(CryptoTest, Base64DecodeRejectsMalformedText) {
  // The length is checked before the characters, so "Zm9v\n" with its 5 bytes fails on length.
  // Positions count bytes from 1: the space in "Zm 9" is at 3. The URL-safe characters "-" and "_"
  // are refused. "Zh==" and "Zm9=" look well formed, but their last character carries non-zero
  // bits beyond the final byte; accepting them would let several texts decode to the same data.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zg=", "invalid Base64 length"},
      {"Zm9vY", "invalid Base64 length"},
      {"Zm9v\n", "invalid Base64 length"},
      {"Zm 9", "invalid Base64 character at position 3"},
      {"Zm-_", "invalid Base64 character at position 3"},
      {"Zm9v\xc3\xa9Zg", "invalid Base64 character at position 5"},
      {"Z===", "invalid Base64 padding"},
      {"====", "invalid Base64 padding"},
      {"Zg==Zg==", "invalid Base64 padding"},
      {"Zh==", "invalid Base64 padding"},
      {"Zm9=", "invalid Base64 padding"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(CryptoTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws match with probability 2^-256, so a failure here points to a broken
  // generator, not bad luck.
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

class Md5FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process reuse the name, which works because TearDown removes the folder
    // after each.
    dir_ = std::filesystem::temp_directory_path() / ("tessora-md5-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Md5FileTest, DigestsTheWholeFileWhateverTheChunkSize) {
  const auto path = dir_ / "million-a.bin";
  // The temporary stream is destroyed at the end of the statement, so the data is on file before
  // it is read.
  std::ofstream(path, std::ios::binary) << std::string(1'000'000, 'a');
  // 1 << 20 exceeds the file, so one read takes it whole. 4096 leaves a last piece of 576 bytes,
  // and both 999,999 and 7 leave a single byte. A reader that hashed its full buffer after a short
  // read would fail here.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{999'999}, std::size_t{7}}) {
    auto digest = md5_file_hex(path, chunk);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, "7707d6ae4e027c70eea2a935c2296f21") << "chunk " << chunk;
  }
  const auto empty = dir_ / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(md5_file_hex(empty), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5FileTest, ReportsFilesThatCannotBeRead) {
  auto missing = md5_file_hex(dir_ / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // On Linux a directory can be opened for reading and the failure comes with the read itself, so
  // checking the open alone would miss it.
  auto directory = md5_file_hex(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tessora::support

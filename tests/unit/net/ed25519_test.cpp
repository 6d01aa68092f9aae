/*
 * Checks Ed25519 signature verification and public key validation against fixed tables. Keys,
 * messages and signatures are kept as hex text, and from_hex turns them into the raw bytes that
 * the crypto functions take. The first test confirms that a vector verifies and then spoils one
 * input at a time; the second asks only whether an encoding names a point on the curve.
 */
#include "net/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra::net {
namespace {

// Two digits make one byte, so "af82" becomes 0xaf 0x82. Comparing i + 1 with the size keeps the
// empty message from underflowing, and a lone last digit is dropped.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

struct Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector k_vectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, VerifiesTheStandardVectors) {
  for (const Vector& v : k_vectors) {
    const std::string key = from_hex(v.public_key);
    const std::string message = from_hex(v.message);
    const std::string signature = from_hex(v.signature);
    // Checking the key by itself first shows whether a failure lies in decoding the key or in the
    // signature.
    EXPECT_TRUE(crypto::is_valid_ed25519_public_key(key)) << v.public_key;
    EXPECT_TRUE(crypto::verify_ed25519(key, message, signature)) << v.public_key;

    std::string other_message = message + "x";
    EXPECT_FALSE(crypto::verify_ed25519(key, other_message, signature)) << v.public_key;
    std::string flipped = signature;
    // XOR with 1 is certain to change the byte, whatever its value. Byte 10 lies in the
    // signature's first half, the encoded point R.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_FALSE(crypto::verify_ed25519(key, message, flipped)) << v.public_key;
    // Inputs one byte short, 63 of 64 and 31 of 32, have to be refused rather than read past their
    // end.
    EXPECT_FALSE(crypto::verify_ed25519(key, message, signature.substr(0, 63))) << v.public_key;
    EXPECT_FALSE(crypto::verify_ed25519(key.substr(0, 31), message, signature)) << v.public_key;
  }
}

struct Key {
  const char* hex; // little-endian y, sign of x in the top bit
  bool valid;
  const char* why;
};

// The field prime p is 2^255 - 19, so its lowest byte is ed and p - 1 starts with ec. At y = 1 and
// y = p - 1 the only x is 0, which has no negative, so setting the top bit makes those encodings
// invalid. At y = 3 both signs name a point.
const Key k_keys[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", true,
     "y = 1, the neutral point"},
    {"0100000000000000000000000000000000000000000000000000000000000080", false,
     "y = 1 with x = 0 negative"},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = p - 1, x = 0"},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
     "y = p - 1 with x = 0 negative"},
    {"0300000000000000000000000000000000000000000000000000000000000000", true,
     "y = 3 has a square root"},
    {"0300000000000000000000000000000000000000000000000000000000000080", true,
     "y = 3, the other x"},
    {"0200000000000000000000000000000000000000000000000000000000000000", false,
     "y = 2 has no square root"},
    {"0700000000000000000000000000000000000000000000000000000000000000", false,
     "y = 7 has no square root"},
    {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
     "y = p is not canonical"},
    {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
     "y = p + 1 is not canonical"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
     "y = 2^255 - 1 is not canonical"},
    {"5866666666666666666666666666666666666666666666666666666666666666", true, "the base point"},
};

TEST(Ed25519, ChecksThatAPublicKeyIsACurvePoint) {
  for (const Key& k : k_keys) {
    EXPECT_EQ(crypto::is_valid_ed25519_public_key(from_hex(k.hex)), k.valid) << k.why;
  }
  // One byte too few and one too many: the length has to be exactly 32.
  EXPECT_FALSE(crypto::is_valid_ed25519_public_key(std::string(31, '\x01')));
  EXPECT_FALSE(crypto::is_valid_ed25519_public_key(std::string(33, '\x01')));
}

} // namespace
} // namespace lumetra::net

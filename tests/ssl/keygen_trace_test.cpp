// What the token is given for a DSA key pair, seen through OpenSC's PKCS#11
// spy wrapped around SoftHSM. One spy per process: a test program of its own.
#include <gtest/gtest.h>

#include <keyhi.h>
#include <pk11pqg.h>
#include <pk11pub.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/pkcs11_spy.h"
#include "kv_ssl.h"
#include "ssl/enrol_test.h"

namespace {

constexpr const char* kSpied = "spied softhsm";

// The DSA domain parameters the module hands to the token: 512-bit P,
// 160-bit Q, each with one leading zero byte.
const char* const kPrime =
    "00c45f216e8691becc002cab102fe3bde66724458577717031302101eea729af13817a3ac0878f1fb2fe2e6d7676ebbdb7f572715213b87d"
    "38123e22b173fadd4d";
const char* const kSubprime = "0098b421ceb6ab9f4185beae22b2742da3eb0fd53f";
const char* const kBase =
    "00691db63be0cfb2aef55c064df10b7c68542c08d841863ecf82026c7d992b628f0734b195826b16d68c430f0e3bfdcc82ab5d1269454d"
    "2d476672e5f7d4f80c4d";

// The bytes of one attribute in the spy's hex dump:
//     CKA_PRIME             0000559158da3fe0 / 65
//     00000000  00 C4 5F 21 ...  .._!
std::string traced_value(const std::string& call, const std::string& attribute) {
  std::istringstream in(call);
  std::string line;
  bool inside = false;
  std::string hex;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!inside) {
      inside = first == attribute;
      continue;
    }
    if (first.size() != 8 || first.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) break;
    // 16 byte columns after the offset, then the printable column.
    for (int i = 0; i < 16; ++i) {
      std::string byte;
      if (!(words >> byte) || byte.size() != 2 || byte.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        break;
      }
      hex += static_cast<char>(std::tolower(byte[0]));
      hex += static_cast<char>(std::tolower(byte[1]));
    }
  }
  return hex;
}

std::vector<unsigned char> bytes_of(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class KeygenTrace : public ssltest::SslStarted {
 protected:
  void SetUp() override {
    hsm_.add_token("alpha");
    SslStarted::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_addmodule(kSpied, kvtest::Pkcs11Spy::kModulePath), 0);
    ASSERT_EQ(kelvor_modssl_setPinCallback(ssltest::answer_pin), 0);
    mark();
  }
  kvtest::SoftHsm hsm_;
  kvtest::Pkcs11Spy spy_{kvtest::SoftHsm::kModulePath, dir_.file("trace.txt")};
};

TEST_F(KeygenTrace, TheTokenGetsTheBuiltInDsaParametersAndItsRefusalComesBack) {
  std::vector<char> buffer(4096, 'x');
  ssltest::pin_answer() = ssltest::PinAnswer{};
  // The key size plays no part for DSA.
  const int status = kelvor_modssl_genRequestP10("CN=Trace", KEY_TYPE_DSA, 2048, kSpied, buffer.data(), 4096);

  const std::string call = spy_.call("C_GenerateKeyPair");
  ASSERT_NE(call, "") << spy_.trace();
  EXPECT_NE(call.find("pMechanism->type = CKM_DSA_KEY_PAIR_GEN"), std::string::npos) << call;
  EXPECT_NE(call.find("CKA_PRIME             "), std::string::npos);
  EXPECT_NE(call.find(" / 65\n"), std::string::npos);
  EXPECT_EQ(traced_value(call, "CKA_PRIME"), kPrime) << call;
  EXPECT_EQ(traced_value(call, "CKA_SUBPRIME"), kSubprime) << call;
  EXPECT_EQ(traced_value(call, "CKA_BASE"), kBase) << call;
  // Token objects, the private key sensitive.
  const std::size_t private_template = call.find("pPrivateKeyTemplate");
  ASSERT_NE(private_template, std::string::npos);
  EXPECT_NE(call.find("CKA_TOKEN             True"), std::string::npos);
  EXPECT_NE(call.find("CKA_TOKEN             True", private_template), std::string::npos);
  EXPECT_NE(call.find("CKA_SENSITIVE         True", private_template), std::string::npos);
  EXPECT_NE(call.find("Returned:  5 CKR_GENERAL_ERROR"), std::string::npos) << call;

  // SoftHSM's refusal comes back as the generation's failure.
  EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  const char* en = nullptr;
  kelvor_modssl_geterrmsg(status, &en, nullptr);
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"),
            std::vector<std::string>{std::string(en != nullptr ? en : "(null)") + "(CERTUTIL_GeneratePrivateKey)"});
  EXPECT_EQ(buffer[0], 'x');
}

// The built-in parameters form a working DSA group: NSS's own soft token
// (which makes 512-bit DSA keys) signs with a key of that group, and the
// signature verifies.
class DsaGroup : public ssltest::SslStarted {};

TEST_F(DsaGroup, TheBuiltInParametersWork) {
  std::vector<unsigned char> p = bytes_of(kPrime), q = bytes_of(kSubprime), g = bytes_of(kBase);
  SECItem prime{siBuffer, p.data(), static_cast<unsigned>(p.size())};
  SECItem subprime{siBuffer, q.data(), static_cast<unsigned>(q.size())};
  SECItem base{siBuffer, g.data(), static_cast<unsigned>(g.size())};
  PQGParams* params = PK11_PQG_NewParams(&prime, &subprime, &base);
  ASSERT_NE(params, nullptr);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  SECKEYPublicKey* public_key = nullptr;
  SECKEYPrivateKey* private_key =
      PK11_GenerateKeyPair(slot, CKM_DSA_KEY_PAIR_GEN, params, &public_key, PR_FALSE, PR_FALSE, nullptr);
  ASSERT_NE(private_key, nullptr) << PORT_GetError();

  unsigned char digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  SECItem hash{siBuffer, digest, sizeof digest};
  unsigned char signature_bytes[40];
  SECItem signature{siBuffer, signature_bytes, sizeof signature_bytes};
  ASSERT_EQ(PK11_Sign(private_key, &signature, &hash), SECSuccess);
  EXPECT_EQ(PK11_Verify(public_key, &signature, &hash, nullptr), SECSuccess);
  digest[0] ^= 1;
  EXPECT_NE(PK11_Verify(public_key, &signature, &hash, nullptr), SECSuccess) << "a changed digest fails";

  SECKEY_DestroyPrivateKey(private_key);
  SECKEY_DestroyPublicKey(public_key);
  PK11_FreeSlot(slot);
  PK11_PQG_DestroyParams(params);
}

}  // namespace

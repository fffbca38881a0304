/*
 * Holds the fixture pieces for the enrolment tests: one shared PIN answer that a registered
 * callback counts and hands out, a capture that sends standard output to a file and back, and
 * SslEnrol helpers that put keys, data objects and certificates on the first token slot. SetUp
 * resets the PIN answer before the token is set up, then registers answer_pin with the module. The
 * token helpers assume SetUp has run.
 */
#include "ssl/enrol_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <keyhi.h>
#include <prerror.h>

#include "support/files.h"

namespace ssltest {

PinAnswer& pin_answer() {
  // A function-local static, so every test shares one answer; SslEnrol::SetUp resets it.
  static PinAnswer answer;
  return answer;
}

char* KV_SSL_PINCALL answer_pin(const char*, const char*, const char*, const char*) {
  ++pin_answer().calls;
  // The hook runs before the PIN is handed back, so it can change the answer or act while the
  // caller waits.
  if (pin_answer().while_asked) pin_answer().while_asked();
  return pin_answer().pin.data();
}

StdoutCapture::StdoutCapture(const std::string& path) : path_(path) {
  // Flushing first keeps text buffered earlier out of the file.
  std::fflush(stdout);
  saved_ = dup(1);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // If either descriptor is missing, standard output is left where it was.
  if (saved_ < 0 || fd < 0) {
    ADD_FAILURE() << "cannot capture standard output";
    return;
  }
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() { stop(); }

void StdoutCapture::stop() {
  // saved_ set to -1 marks the capture stopped, so text() followed by the destructor restores only
  // once.
  if (saved_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  saved_ = -1;
}

std::string StdoutCapture::text() {
  stop();
  return kvtest::read_file(path_);
}

void SslEnrol::SetUp() {
  // Reset before the base SetUp so calls counted by an earlier test do not carry over.
  pin_answer() = PinAnswer{};
  SslWithToken::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(kelvor_modssl_setPinCallback(answer_pin), 0);
  mark();
}

int SslEnrol::private_key_count() {
  // The user PIN is in the answer only for this login; the test's own PIN is put back afterwards.
  const std::string pin = pin_answer().pin;
  pin_answer().pin = kvtest::SoftHsm::kUserPin;
  EXPECT_EQ(PK11_Authenticate(first_slot(), PR_TRUE, nullptr), SECSuccess);
  pin_answer().pin = pin;
  SECKEYPrivateKeyList* keys = PK11_ListPrivKeysInSlot(first_slot(), nullptr, nullptr);
  // No list from the slot counts as zero keys.
  if (keys == nullptr) return 0;
  int count = 0;
  for (SECKEYPrivateKeyListNode* node = PRIVKEY_LIST_HEAD(keys); !PRIVKEY_LIST_END(node, keys);
       node = PRIVKEY_LIST_NEXT(node)) {
    ++count;
  }
  SECKEY_DestroyPrivateKeyList(keys);
  return count;
}

void SslEnrol::add_data_object(const std::string& label, bool is_private) {
  if (is_private) {
    ASSERT_EQ(PK11_Authenticate(first_slot(), PR_TRUE, nullptr), SECSuccess);
  }
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL privacy = is_private ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &data_class, sizeof data_class},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &privacy, sizeof privacy},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_VALUE, const_cast<char*>(label.data()), label.size()},
  };
  PK11GenericObject* object =
      PK11_CreateGenericObject(first_slot(), attributes, sizeof attributes / sizeof attributes[0], PR_TRUE);
  ASSERT_NE(object, nullptr) << "data object " << label << ": " << PR_GetError();
  PK11_DestroyGenericObject(object);  // the handle only; the token object stays
}

void SslEnrol::add_certificate(const std::string& der, const std::string& nickname) {
  SECItem item{siDERCertBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
               static_cast<unsigned>(der.size())};
  ASSERT_EQ(PK11_ImportDERCert(first_slot(), &item, CK_INVALID_HANDLE, const_cast<char*>(nickname.c_str()), PR_FALSE),
            SECSuccess)
      << PR_GetError();
}

std::string SslEnrol::write_request_pem(const std::string& base64, const std::string& name) {
  const std::string path = dir_.file(name);
  kvtest::write_file(path, "-----BEGIN CERTIFICATE REQUEST-----\n" + base64 +
                               "\n-----END CERTIFICATE REQUEST-----\n");
  return path;
}

}  // namespace ssltest

// Shared pieces of the enrolment and direct token tests: a PIN callback
// driven by a process-wide answer, standard output capture, and counts of
// what lies on the token.
#pragma once

#include <functional>
#include <string>

#include <pk11pub.h>

#include "kv_ssl.h"
#include "ssl/token_test.h"

namespace ssltest {

// The one callback of the test process (it cannot be removed once set).
struct PinAnswer {
  std::string pin = kvtest::SoftHsm::kUserPin;
  int calls = 0;
  std::function<void()> while_asked;  // run inside the callback, before it answers
};
PinAnswer& pin_answer();
char* KV_SSL_PINCALL answer_pin(const char* modname, const char* mfg, const char* tokenname, const char* sn);

// Everything written to file descriptor 1 between construction and text().
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text();  // stops capturing

 private:
  void stop();
  std::string path_;
  int saved_ = -1;
};

// A token with the callback registered and answering the user PIN.
class SslEnrol : public SslWithToken {
 protected:
  void SetUp() override;
  // Logs NSS in (through the callback) and counts the token's private keys.
  int private_key_count();
  // Stores a data object (public or private) on the token through NSS.
  void add_data_object(const std::string& label, bool is_private);
  // Stores a DER certificate on the token through NSS.
  void add_certificate(const std::string& der, const std::string& nickname);
  // The PEM form of a request text from genRequestP10, written to a file.
  std::string write_request_pem(const std::string& base64, const std::string& name);
};

}  // namespace ssltest

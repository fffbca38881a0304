// Keeps NSPR's error state (number, OS error and text) across work that may
// overwrite it, such as a log write through NSPR file calls, so that what a
// caller wraps afterwards is still the error of the call that failed.
#pragma once

#include <exception>
#include <string>

#include <prerror.h>

namespace kelvor {

class SavedError {
 public:
  SavedError() : code_(PR_GetError()), os_code_(PR_GetOSError()) {
    const PRInt32 length = PR_GetErrorTextLength();
    if (length > 0) {
      try {
        text_.resize(static_cast<std::size_t>(length) + 1);
        text_.resize(static_cast<std::size_t>(PR_GetErrorText(text_.data())));
      } catch (const std::exception&) {
        text_.clear();  // the number and OS error still come back
      }
    }
  }
  ~SavedError() {
    PR_SetError(code_, os_code_);
    if (!text_.empty()) PR_SetErrorText(static_cast<PRIntn>(text_.size()), text_.c_str());
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  PRErrorCode code_;
  PRInt32 os_code_;
  std::string text_;
};

}  // namespace kelvor

// The PAM conversation of a sign-in check. Prompts shown with echo are
// answered with the login, prompts shown without echo with the password,
// radio questions with "no"; error and information texts get no answer
// and are only kept aside (nothing shows or logs them). It holds copies of
// the login and the password and wipes them when it goes. One conversation
// serves one PAM transaction, on the thread that runs it.
#pragma once

#include <security/pam_appl.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.h"

namespace vorn {

class PamConversation {
 public:
  PamConversation(std::string_view login, std::string_view password);
  PamConversation(const PamConversation&) = delete;
  PamConversation& operator=(const PamConversation&) = delete;

  // For pam_start: Converse with this conversation as its data.
  pam_conv Conv() { return pam_conv{&Converse, this}; }

  // pam_conv's function for a PamConversation given as `data`.
  static int Converse(int count, const pam_message** messages, pam_response** responses,
                      void* data);

  // Answers one call: PAM_SUCCESS with a newly allocated response per
  // message in a newly allocated array, both then libpam's to free.
  // PAM_CONV_ERR for a message style not named above or an answer holding
  // a NUL byte (PAM's texts end there); PAM_BUF_ERR for a call without
  // messages or responses, or when memory runs out. A failed call hands
  // nothing back: what was made is wiped and freed.
  int Answer(int count, const pam_message** messages, pam_response** responses);

  // The error and information texts received, in order.
  const std::vector<std::string>& notices() const { return notices_; }

 private:
  SecretText login_;
  SecretText password_;
  std::vector<std::string> notices_;
};

// A transaction's conversation with the failure delay that its modules
// asked for: libpam hands the conversation function and the PAM_FAIL_DELAY
// function the same data, so both live here. With the delay taken over,
// libpam does not sleep in the calling thread; the caller waits it after
// it has given its turn in the check queue back.
struct PamCallbacks {
  PamCallbacks(std::string_view login, std::string_view password)
      : conversation(login, password) {}
  PamCallbacks(const PamCallbacks&) = delete;
  PamCallbacks& operator=(const PamCallbacks&) = delete;

  // For pam_start.
  pam_conv Conv() { return pam_conv{&Converse, this}; }
  // After pam_start; should it fail, libpam sleeps through the delay.
  // (Inline: only the programs link libpam.)
  void TakeFailDelay(pam_handle_t* pamh) {
    (void)pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&OnFailDelay));
  }

  PamConversation conversation;
  // The delay after a failed pam_authenticate; 0 after a success.
  unsigned fail_delay_usec = 0;

 private:
  static int Converse(int count, const pam_message** messages, pam_response** responses,
                      void* data);
  static void OnFailDelay(int status, unsigned usec, void* data);
};

}  // namespace vorn

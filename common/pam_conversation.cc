/*
 * Answers PAM prompts by message style, handing back an array with one reply slot per message.
 * Both static Converse functions recover their object from the data pointer and end in the same
 * Answer method. Answer fills the slots in order; a failure at any message discards the replies
 * already made, and the caller's pointer is set only on success.
 */
#include "common/pam_conversation.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn {
namespace {

// Wipes and frees what a failed call made.
int Discard(pam_response* replies, int count, int status) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp == nullptr) continue;
    WipeSecret(replies[i].resp, std::strlen(replies[i].resp));
    std::free(replies[i].resp);
  }
  std::free(replies);
  return status;
}

}  // namespace

PamConversation::PamConversation(std::string_view login, std::string_view password)
    : login_(std::string(login)), password_(std::string(password)) {}

int PamConversation::Converse(int count, const pam_message** messages, pam_response** responses,
                              void* data) {
  if (data == nullptr) return PAM_BUF_ERR;
  return static_cast<PamConversation*>(data)->Answer(count, messages, responses);
}

int PamConversation::Answer(int count, const pam_message** messages, pam_response** responses) {
  if (count <= 0 || messages == nullptr || responses == nullptr) return PAM_BUF_ERR;
  // Zeroed slots let Discard run over the full count at any point: if the second of three prompts
  // fails, it frees one reply and skips two null ones.
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  static const std::string kNo = "no";
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    const std::string* answer = nullptr;
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_ON: answer = &login_.get(); break;
      case PAM_PROMPT_ECHO_OFF: answer = &password_.get(); break;
      case PAM_RADIO_TYPE: answer = &kNo; break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // No exception may cross libpam's C frames.
        try {
          notices_.emplace_back(m->msg ? m->msg : "");
        } catch (const std::bad_alloc&) {
          return Discard(replies, count, PAM_BUF_ERR);
        }
        // The slot stays null but is not reused, so replies keep the index of their messages.
        continue;
      default: return Discard(replies, count, PAM_CONV_ERR);
    }
    // strdup stops at the first NUL, so a password of "ab", NUL, "cd" would otherwise be passed on
    // as "ab".
    if (answer->find('\0') != std::string::npos) return Discard(replies, count, PAM_CONV_ERR);
    replies[i].resp = ::strdup(answer->c_str());
    if (replies[i].resp == nullptr) return Discard(replies, count, PAM_BUF_ERR);
  }
  *responses = replies;
  return PAM_SUCCESS;
}

int PamCallbacks::Converse(int count, const pam_message** messages, pam_response** responses,
                           void* data) {
  // The data is the whole PamCallbacks, not its conversation member, since OnFailDelay casts the
  // same pointer.
  return static_cast<PamCallbacks*>(data)->conversation.Answer(count, messages, responses);
}

void PamCallbacks::OnFailDelay(int status, unsigned usec, void* data) {
  static_cast<PamCallbacks*>(data)->fail_delay_usec = status == PAM_SUCCESS ? 0 : usec;
}

}  // namespace vorn

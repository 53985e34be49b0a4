/*
 * Checks the answers a PamConversation gives to a module's messages, both through the pam_conv it
 * hands out and by direct calls of Converse. Call plays the module's side: it builds the message
 * array, passes the function and its data pointer along, and turns the replies into optional
 * strings, freeing them on the way. The first test runs a table through Call; the other two pass
 * raw arrays, to look at the collected notices and at bad arguments.
 */
#include "common/pam_conversation.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Answers = std::vector<std::optional<std::string>>;

// One conversation call with messages of `styles`; the answers when the
// call succeeds.
int Call(PamConversation& conversation, const std::vector<int>& styles, Answers* answers) {
  std::vector<pam_message> storage;
  for (int style : styles) storage.push_back(pam_message{style, "text of the module"});
  // Addresses are taken only once `storage` is full: a push_back that grew it would move the
  // messages and leave earlier pointers dangling.
  std::vector<const pam_message*> messages;
  for (auto& m : storage) messages.push_back(&m);
  pam_conv conv = conversation.Conv();
  // A non-null start value shows whether a failed call wrote to `replies`, which a null pointer
  // could not tell from a call that stored null.
  pam_response sentinel{};
  pam_response* replies = &sentinel;
  int status = conv.conv(static_cast<int>(messages.size()), messages.data(), &replies,
                         conv.appdata_ptr);
  // Returns before the frees below, since `replies` then still points at the sentinel on the
  // stack, which must not go to free().
  if (status != PAM_SUCCESS) {
    EXPECT_EQ(replies, &sentinel) << "a failed call hands nothing back";
    return status;
  }
  for (size_t i = 0; i < styles.size(); ++i) {
    EXPECT_EQ(replies[i].resp_retcode, 0);
    // A null resp (no answer) is kept apart from an empty string (an empty answer), so an empty
    // password gives "" and PAM_TEXT_INFO gives nullopt.
    answers->push_back(replies[i].resp ? std::optional<std::string>(replies[i].resp)
                                       : std::nullopt);
    // The caller owns each text and the array, both from malloc; free() accepts the null of a
    // message without an answer.
    std::free(replies[i].resp);
  }
  std::free(replies);
  return status;
}

TEST(PamConversation, AnswersEachStyleOrRefusesTheCall) {
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "ad".
  const std::string nul_login("ad\0min", 6);
  const std::string nul_password("pass\0word", 9);
  const struct {
    // References may bind to the temporaries made from the literals below, because brace
    // initialization of the aggregate extends their life to that of `cases`.
    const std::string& login;
    const std::string& password;
    std::vector<int> styles;
    int status;
    Answers answers;
  } cases[] = {
      {"admin", "secret", {PAM_PROMPT_ECHO_ON, PAM_PROMPT_ECHO_OFF}, PAM_SUCCESS,
       {"admin", "secret"}},
      {"admin", "secret", {PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG, PAM_RADIO_TYPE},
       PAM_SUCCESS, {std::nullopt, "secret", std::nullopt, "no"}},
      {"admin", "", {PAM_PROMPT_ECHO_OFF}, PAM_SUCCESS, {""}},
      {"admin", "secret", {PAM_PROMPT_ECHO_ON, PAM_BINARY_PROMPT}, PAM_CONV_ERR, {}},
      {"admin", "secret", {PAM_PROMPT_ECHO_ON, 99}, PAM_CONV_ERR, {}},
      // A NUL byte matters only in an answer that is asked for.
      {nul_login, "secret", {PAM_PROMPT_ECHO_OFF}, PAM_SUCCESS, {"secret"}},
      {nul_login, "secret", {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON}, PAM_CONV_ERR, {}},
      {"admin", nul_password, {PAM_PROMPT_ECHO_ON, PAM_PROMPT_ECHO_OFF}, PAM_CONV_ERR, {}},
      {"admin", "secret", {}, PAM_BUF_ERR, {}},
  };
  for (const auto& c : cases) {
    PamConversation conversation(c.login, c.password);
    Answers answers;
    EXPECT_EQ(Call(conversation, c.styles, &answers), c.status) << testing::PrintToString(c.styles);
    EXPECT_EQ(answers, c.answers) << testing::PrintToString(c.styles);
  }
}

TEST(PamConversation, KeepsTheModulesTextsAside) {
  PamConversation conversation("admin", "secret");
  pam_message error{PAM_ERROR_MSG, "Account locked"};
  pam_message info{PAM_TEXT_INFO, "Last login: never"};
  pam_message prompt{PAM_PROMPT_ECHO_OFF, "Password: "};
  // The prompt sits between the two texts, so the check below also shows that notices skip prompts
  // and keep the order of the messages.
  const pam_message* messages[] = {&error, &prompt, &info};
  pam_response* replies = nullptr;
  ASSERT_EQ(PamConversation::Converse(3, messages, &replies, &conversation), PAM_SUCCESS);
  for (int i = 0; i < 3; ++i) std::free(replies[i].resp);
  std::free(replies);
  EXPECT_EQ(conversation.notices(),
            (std::vector<std::string>{"Account locked", "Last login: never"}));
}

TEST(PamConversation, CallsWithoutMessagesResponsesOrDataAreRefused) {
  PamConversation conversation("admin", "secret");
  pam_message prompt{PAM_PROMPT_ECHO_ON, "login: "};
  const pam_message* messages[] = {&prompt};
  pam_response* replies = nullptr;
  // Each call spoils one argument and leaves the others usable, so a refusal can come only from
  // that argument.
  EXPECT_EQ(PamConversation::Converse(0, messages, &replies, &conversation), PAM_BUF_ERR);
  EXPECT_EQ(PamConversation::Converse(-1, messages, &replies, &conversation), PAM_BUF_ERR);
  EXPECT_EQ(PamConversation::Converse(1, nullptr, &replies, &conversation), PAM_BUF_ERR);
  EXPECT_EQ(PamConversation::Converse(1, messages, nullptr, &conversation), PAM_BUF_ERR);
  EXPECT_EQ(PamConversation::Converse(1, messages, &replies, nullptr), PAM_BUF_ERR);
  EXPECT_EQ(replies, nullptr);
}

}  // namespace
}  // namespace vorn

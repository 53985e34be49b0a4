/* A PAM module for the tests only. Its "auth" step asks for the user
 * name (pam_matrix does not) and, by argument, shows an info text, asks a
 * radio question that must be answered "no", and puts variables into the
 * PAM environment, or takes 3 seconds for one user (or, with until=PATH,
 * until that file is there), or some milliseconds for everyone (as hashing
 * takes on the device), and makes a file when it starts (so that a test
 * knows a check runs); its "account" step fails for one named user.
 *
 *   auth    required pam_vorn_test.so [info=TEXT] [radio] [env=NAME=VALUE]... [slow=USER]
 *                                     [until=PATH] [hash=MS] [started=PATH]
 *   account required pam_vorn_test.so [expired=USER]
 */
#include <fcntl.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int converse(pam_handle_t *pamh, int style, const char *text, char **answer) {
  const struct pam_conv *conv = NULL;
  int rc = pam_get_item(pamh, PAM_CONV, (const void **)&conv);
  if (rc != PAM_SUCCESS || conv == NULL || conv->conv == NULL) return PAM_CONV_ERR;
  struct pam_message msg = {style, text};
  const struct pam_message *msgs[1] = {&msg};
  struct pam_response *resp = NULL;
  rc = conv->conv(1, msgs, &resp, conv->appdata_ptr);
  if (rc != PAM_SUCCESS) return rc;
  if (resp != NULL) {
    if (answer != NULL) *answer = resp[0].resp;
    else free(resp[0].resp);
    free(resp);
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  const char *user = NULL;
  int rc = pam_get_user(pamh, &user, NULL);
  if (rc != PAM_SUCCESS) return rc;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "started=", 8) == 0) close(open(argv[i] + 8, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "info=", 5) == 0) {
      rc = converse(pamh, PAM_TEXT_INFO, argv[i] + 5, NULL);
    } else if (strcmp(argv[i], "radio") == 0) {
      char *answer = NULL;
      rc = converse(pamh, PAM_RADIO_TYPE, "Really?", &answer);
      if (rc == PAM_SUCCESS && (answer == NULL || strcmp(answer, "no") != 0)) rc = PAM_AUTH_ERR;
      free(answer);
    } else if (strncmp(argv[i], "env=", 4) == 0) {
      rc = pam_putenv(pamh, argv[i] + 4);
    } else if (strncmp(argv[i], "slow=", 5) == 0 && strcmp(argv[i] + 5, user) == 0) {
      const char *until = NULL;
      for (int j = 0; j < argc; ++j)
        if (strncmp(argv[j], "until=", 6) == 0) until = argv[j] + 6;
      if (until == NULL) sleep(3);
      for (int waited = 0; until != NULL && access(until, F_OK) != 0 && waited < 3000; ++waited)
        usleep(10000);
    } else if (strncmp(argv[i], "hash=", 5) == 0) {
      usleep((useconds_t)atoi(argv[i] + 5) * 1000);
    }
    if (rc != PAM_SUCCESS) return rc;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  const char *user = NULL;
  if (pam_get_item(pamh, PAM_USER, (const void **)&user) != PAM_SUCCESS || user == NULL)
    return PAM_USER_UNKNOWN;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "expired=", 8) == 0 && strcmp(argv[i] + 8, user) == 0)
      return PAM_ACCT_EXPIRED;
  }
  return PAM_SUCCESS;
}

/* A PAM module for tests of the web sign-in:
 *   getuser      ask for the user name (pam_matrix only reads the item)
 *   log          append one line per call ("auth", "account", "radio:<answer>")
 *                to the file named by PAM_PROBE_LOG in the caller's
 *                environment (pam_wrapper may hand a caller another test's
 *                service files, never another test's environment)
 *   radio        ask a radio question; succeed only on the answer "no"
 *   texts        show two info texts and an error text in one conversation
 *                call, as chatty modules do, and free the answers as a
 *                module must
 *   meet=<dir>   authentication waits (up to 10 s) until two callers are
 *                inside at once, proving that checks run side by side
 *   delay=<ms>   authentication first sleeps this long, as a slow stack does
 *   until=<path> authentication first waits (up to 30 s) until that file is
 *                there, so that a test holds checks for as long as it needs
 *   faildelay=<ms>  asks for this failure delay (pam_fail_delay), as
 *                pam_unix and pam_faildelay do; libpam applies it when the
 *                authentication fails
 *   backwards=<text>  asks for the password; authentication succeeds only
 *                when it is <text> read backwards (given more than once:
 *                any of them), so that no file the stack reads holds the
 *                password itself, for tests that look for it in memory
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* arg_value(int argc, const char** argv, const char* key) {
  size_t n = strlen(key);
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  return NULL;
}

static int has_flag(int argc, const char** argv, const char* key) {
  for (int i = 0; i < argc; ++i)
    if (strcmp(argv[i], key) == 0) return 1;
  return 0;
}

static void log_line(int argc, const char** argv, const char* line) {
  if (!has_flag(argc, argv, "log")) return;
  const char* path = getenv("PAM_PROBE_LOG");
  if (path == NULL) return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == NULL) return 0;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

static int meet(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%lu", dir, (unsigned long)pthread_self());
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fclose(f);
  for (int i = 0; i < 1000; ++i) {
    if (count_entries(dir) >= 2) return 1;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return 0;
}

static int ask_radio(pam_handle_t* pamh, char* answer, size_t size) {
  const struct pam_conv* conv = NULL;
  if (pam_get_item(pamh, PAM_CONV, (const void**)&conv) != PAM_SUCCESS || conv == NULL)
    return PAM_CONV_ERR;
  struct pam_message msg = {PAM_RADIO_TYPE, "Change your password now?"};
  const struct pam_message* msgs[1] = {&msg};
  struct pam_response* resp = NULL;
  int rc = conv->conv(1, msgs, &resp, conv->appdata_ptr);
  if (rc != PAM_SUCCESS) return rc;
  snprintf(answer, size, "%s", resp && resp[0].resp ? resp[0].resp : "(none)");
  if (resp) {
    free(resp[0].resp);
    free(resp);
  }
  return PAM_SUCCESS;
}

static int show_texts(pam_handle_t* pamh) {
  const struct pam_conv* conv = NULL;
  if (pam_get_item(pamh, PAM_CONV, (const void**)&conv) != PAM_SUCCESS || conv == NULL)
    return PAM_CONV_ERR;
  struct pam_message info1 = {PAM_TEXT_INFO, "Welcome."};
  struct pam_message info2 = {PAM_TEXT_INFO, "Last sign-in: never."};
  struct pam_message error = {PAM_ERROR_MSG, "Your password expires soon."};
  const struct pam_message* msgs[3] = {&info1, &info2, &error};
  struct pam_response* resp = NULL;
  int rc = conv->conv(3, msgs, &resp, conv->appdata_ptr);
  if (resp) {
    for (int i = 0; i < 3; ++i) free(resp[i].resp);
    free(resp);
  }
  return rc;
}

/* True when `password` is one of the backwards= texts read backwards. */
static int matches_backwards(int argc, const char** argv, const char* password) {
  size_t n = strlen(password);
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "backwards=", 10) != 0) continue;
    const char* text = argv[i] + 10;
    if (strlen(text) != n) continue;
    size_t k = 0;
    while (k < n && text[k] == password[n - 1 - k]) ++k;
    if (k == n) return 1;
  }
  return 0;
}

static int has_prefix_arg(int argc, const char** argv, const char* prefix) {
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], prefix, strlen(prefix)) == 0) return 1;
  return 0;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  log_line(argc, argv, "auth");
  if (has_flag(argc, argv, "getuser")) {
    const char* user = NULL;
    int rc = pam_get_user(pamh, &user, NULL);
    if (rc != PAM_SUCCESS) return rc;
  }
  const char* fail_delay = arg_value(argc, argv, "faildelay");
  if (fail_delay != NULL) pam_fail_delay(pamh, (unsigned)atol(fail_delay) * 1000u);
  const char* delay = arg_value(argc, argv, "delay");
  if (delay != NULL) {
    long ms = atol(delay);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  const char* until = arg_value(argc, argv, "until");
  for (int waited = 0; until != NULL && access(until, F_OK) != 0 && waited < 3000; ++waited) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  const char* dir = arg_value(argc, argv, "meet");
  if (dir != NULL && !meet(dir)) return PAM_AUTH_ERR;
  if (has_prefix_arg(argc, argv, "backwards=")) {
    const char* password = NULL;
    int rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, NULL);
    if (rc != PAM_SUCCESS) return rc;
    return password != NULL && matches_backwards(argc, argv, password) ? PAM_SUCCESS : PAM_AUTH_ERR;
  }
  if (has_flag(argc, argv, "texts")) {
    int rc = show_texts(pamh);
    if (rc != PAM_SUCCESS) return rc;
  }
  if (has_flag(argc, argv, "radio")) {
    char answer[256];
    int rc = ask_radio(pamh, answer, sizeof answer);
    if (rc != PAM_SUCCESS) return rc;
    char line[300];
    snprintf(line, sizeof line, "radio:%s", answer);
    log_line(argc, argv, line);
    return strcmp(answer, "no") == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  log_line(argc, argv, "account");
  return PAM_SUCCESS;
}

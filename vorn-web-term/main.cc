/*
 * Passes the arguments to web_term_main and exits with its result.
 */
#include "vorn-web-term/app.h"

int main(int argc, char** argv) { return vorn::webterm::web_term_main(argc, argv); }

/*
 * This is the program entry point; admin_main does all the work and returns the exit status.
 */
#include "admin/admin.h"

int main(int argc, char *argv[]) { return admin_main(argc, argv); }

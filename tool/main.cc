/*
 * Program entry: returns zelkov_main's exit status for these arguments.
 */
#include "tool/dispatch.h"

int main(int argc, char *argv[]) { return zelkov_main(argc, argv); }

/*
 * Passes the command line to gate::run, whose result becomes the exit status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return gate::run(argc, argv); }

/*
 * Forwards the process arguments and returns the application's exit code unchanged.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return velmoran::app::run(argc, argv); }

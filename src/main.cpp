#include "app/entry.h"

int main(int argc, char** argv) { return korvane::runEntry(argc, argv); }

/*
 * Hands the process arguments to nalu::frame::Main and returns its status.
 */
#include "frame/entry.h"

int main(int argc, char** argv) { return nalu::frame::Main(argc, argv); }

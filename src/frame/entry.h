// The program's entry point: fill the options, set the log level, prepare
// the backend, build the service, serve until a signal, shut down in order.
#pragma once

namespace nalu::frame {

// Returns the exit status (0 after an orderly shutdown); fatal start-up
// errors and flag errors end the process from inside.
int Main(int argc, char** argv);

}  // namespace nalu::frame

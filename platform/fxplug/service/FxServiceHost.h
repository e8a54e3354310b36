// The service end of a host's connection, as a host that runs the service in a process of its
// own makes it: the socket is the service's standard input.
#pragma once

// Standard input is a Unix socket of the sequenced-packet kind (a host's channel).
bool fxStandardInputIsHostChannel();

// Serves the host on standard input: takes its Hello (refusing another protocol version),
// answers with the effect classes registered, sends the service's log lines to the host, and
// serves the host's calls until the host closes the connection, the connection fails, or an
// end signal arrives. Then tears every instance down, in the order the host made them.
void fxServeHostOnStandardInput();

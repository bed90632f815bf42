// pzapp: the fleet video server's process entry. Everything lives in the server library
// (server/server.h) so tests can drive the start-up steps one by one.
#include "server/server.h"

int main(int argc, char** argv)
{
    return ServerMain(argc, argv);
}

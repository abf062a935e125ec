/*
 * Passes the arguments to velmarixMain and returns its exit code.
 */
#include "app/EntryPoint.h"

int main(int argc, char *argv[])
{
    return velmarixMain(argc, argv);
}

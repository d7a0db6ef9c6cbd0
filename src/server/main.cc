// varnhold-server: answers Varnhold inventory and roster queries on a Unix socket from a
// directory of minion records.
//
//   varnhold-server -c server.toml [-s SOCKET] [-d DATA_DIR] [-l]
//
// SIGINT and SIGTERM stop it cleanly (running answers finish, the socket file is removed);
// SIGHUP re-reads the data directory.
#include "server/app.h"

int main(int argc, char** argv) { return varnhold::server::Main(argc, argv); }

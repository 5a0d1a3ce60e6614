// lorvane: copies whole tables from InterSystems IRIS into Google BigQuery.
#include <string>
#include <vector>

#include "cli/run.h"
#include "http/client.h"

int main(int argc, char** argv) {
  // libcurl's global state must exist before any thread starts.
  lorvane::http::GlobalInit();
  return lorvane::cli::RunMain(std::vector<std::string>(argv, argv + argc));
}

// lorvane: copies whole tables from InterSystems IRIS into Google BigQuery.
#include <string>
#include <vector>

#include "cli/run.h"
#include "http/client.h"
#include "quorvex/driver/driver.h"

int main(int argc, char** argv) {
  // libcurl's global state must exist before any thread starts.
  lorvane::http::GlobalInit();
  // The native client's driver, under "intersystems" and "iris", before any
  // handle of the SQL access layer is opened.
  quorvex::driver::RegisterDriver();
  return lorvane::cli::RunMain(std::vector<std::string>(argv, argv + argc));
}

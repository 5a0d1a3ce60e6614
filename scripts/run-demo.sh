#!/usr/bin/env bash
# Demonstrates lorvane end to end on this machine, with nothing outside it:
#   1. installs the build dependencies and builds a release in build/release;
#   2. prints the version line;
#   3. starts two loopback stand-ins: the database's HTTP query interface
#      (tools/iris_rest, serving tools/iris_rest/demo_tables.json) and Google
#      Cloud Storage + BigQuery (tools/gcp_standin);
#   4. runs lorvane with a generated configuration (REST driver): first a dry
#      run over every demo table, one of which the stand-in answers with a
#      server error, so the failed-table summary shows; then the real job
#      over the good tables: rows -> NDJSON -> gzip -> staging object ->
#      load job -> staging object deleted;
#   5. runs the same job over the database's native protocol (driver iris)
#      against a third stand-in, tools/iris_native, serving its fixture
#      tables: a dry run, then the real job into BigQuery.
# Usage: scripts/run-demo.sh            (JOBS=N to change build parallelism)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target lorvane iris_rest_standin iris_native_standin gcp_standin

lorvane=$root/$build/src/cli/lorvane
echo
echo "== lorvane -version"
"$lorvane" -version

# shellcheck source=scripts/standins.sh
source "$root/scripts/standins.sh"
work=$(mktemp -d /tmp/lorvane-demo-XXXXXX)
pids=()
trap stop_standins EXIT

start_standin iris_rest "$root/$build/tools/iris_rest/iris_rest_standin" \
  --fixtures "$root/tools/iris_rest/demo_tables.json" --port 0 --user demo --password demo-pass
rest_port=$port
start_standin gcp "$root/$build/tools/gcp_standin/gcp_standin" \
  --port 0 --bucket lorvane-demo-staging --dataset demo-project:demo_dataset
gcp_port=$port
echo
echo "== stand-ins: database HTTP interface on 127.0.0.1:$rest_port, Google Cloud on 127.0.0.1:$gcp_port"

# The stand-in takes no credentials; these variables point both clients at it.
export STORAGE_EMULATOR_HOST=127.0.0.1:$gcp_port
export BIGQUERY_EMULATOR_HOST=127.0.0.1:$gcp_port

# Both configurations share the Google Cloud targets and the concurrency.
cloud_and_sync="gcloud:
  project: demo-project
  bq:
    dataset: demo_dataset
  gcs:
    tmp_bucket: lorvane-demo-staging
sync:
  concurrency: 2"

cat >"$work/config.yaml" <<EOF
jdbc:
  driver: rest
  host: 127.0.0.1
  port: $rest_port
  namespace: USER
  user: demo
  tables:
    - Sample.Person
    - SQLUser.Orders
    - SQLUser.Empty
$cloud_and_sync
EOF
echo
echo "== configuration ($work/config.yaml; the password comes from IRIS_PASSWORD)"
cat "$work/config.yaml"
export IRIS_PASSWORD=demo-pass

cd "$work"
echo
echo "== dry run over every demo table, Sample.Broken included (expected exit status 1)"
set +e
IRIS_TABLES=Sample.Person,SQLUser.Orders,SQLUser.Empty,Sample.Broken "$lorvane" -dry-run
status=$?
set -e
echo "exit status: $status"

echo
echo "== the real job: three tables into BigQuery through Cloud Storage staging"
set +e
"$lorvane" -verbose
status=$?
set -e
echo "exit status: $status"

# The native protocol: the same engine with driver iris, through the SQL
# access layer and the native client, against the native-protocol stand-in.
start_standin iris_native "$root/$build/tools/iris_native/iris_native_standin" --port 0
native_port=$port
cat >"$work/config-native.yaml" <<EOF
jdbc:
  driver: iris
  host: 127.0.0.1
  port: $native_port
  namespace: USER
  user: _SYSTEM
  password: SYS
  tables:
    - SQLUser.AllTypes
    - SQLUser.People
    - SQLUser.PackedPeople
    - SQLUser.Empty
$cloud_and_sync
EOF
unset IRIS_PASSWORD  # the REST stand-in's password; this configuration has its own
echo
echo "== native protocol: stand-in on 127.0.0.1:$native_port ($work/config-native.yaml)"
echo
echo "== native protocol: dry run"
set +e
"$lorvane" -config "$work/config-native.yaml" -dry-run
native_dry=$?
echo "exit status: $native_dry"
echo
echo "== native protocol: the real job into BigQuery through Cloud Storage staging"
"$lorvane" -config "$work/config-native.yaml"
native_status=$?
set -e
echo "exit status: $native_status"
for s in "$native_dry" "$native_status"; do
  if [[ $s -ne 0 && $status -eq 0 ]]; then status=$s; fi
done
exit "$status"

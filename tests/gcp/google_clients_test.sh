#!/usr/bin/env bash
# Checks the Google Cloud stand-in against Google's own command-line clients
# (gcloud storage, bq), offline: if they accept its answers, the stand-in
# speaks the real wire formats our own clients are tested against.
#
# Usage: google_clients_test.sh STANDIN_BINARY TESTDATA_DIR
# Prints SKIPPED and succeeds when gcloud or bq is not installed.
set -euo pipefail

standin=$1
testdata=$2

if ! command -v gcloud >/dev/null 2>&1 || ! command -v bq >/dev/null 2>&1; then
  echo "SKIPPED: gcloud/bq not installed"
  exit 0
fi

# Run in a private network namespace so nothing can leave the machine.
if [[ -z "${LORVANE_NETNS:-}" ]] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n env LORVANE_NETNS=1 bash "$0" "$@"
fi
if [[ -n "${LORVANE_NETNS:-}" ]]; then ip link set lo up; fi

work=$(mktemp -d)
standin_pid=
cleanup() {
  if [[ -n "$standin_pid" ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$standin" --port 0 --bucket b --dataset p:d@US --public-key "$testdata/test_key.pub.pem" --require-auth \
  > "$work/port" 2> "$work/standin.err" &
standin_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")
[[ -n "$port" ]] || fail "stand-in did not start: $(cat "$work/standin.err")"
base="http://127.0.0.1:$port"

python3 - "$testdata/test_key.pem" "$base/token" > "$work/key.json" <<'EOF'
import json, sys
print(json.dumps({"type": "service_account", "project_id": "p", "private_key_id": "kid-1",
                  "private_key": open(sys.argv[1]).read(), "client_email": "loader@p.iam.gserviceaccount.com",
                  "client_id": "1", "token_uri": sys.argv[2]}))
EOF

export HOME="$work/home" CLOUDSDK_CONFIG="$work/gcloud"
mkdir -p "$HOME" "$CLOUDSDK_CONFIG"
export GCE_METADATA_HOST=127.0.0.1:1 GCE_METADATA_IP=127.0.0.1:1
export CLOUDSDK_CORE_DISABLE_PROMPTS=1
unset GOOGLE_APPLICATION_CREDENTIALS STORAGE_EMULATOR_HOST BIGQUERY_EMULATOR_HOST

# The configuration file gcloud's "config set" would write (one gcloud
# start-up saved per property).
mkdir -p "$CLOUDSDK_CONFIG/configurations"
printf default > "$CLOUDSDK_CONFIG/active_config"
cat > "$CLOUDSDK_CONFIG/configurations/config_default" <<EOF
[core]
project = p
disable_usage_reporting = true
check_gce_metadata = false
disable_prompts = true

[auth]
token_host = $base/token

[api_endpoint_overrides]
storage = $base/storage/v1/

[component_manager]
disable_update_check = true

[storage]
parallel_composite_upload_enabled = false
resumable_threshold = 262144
upload_chunk_size = 262144
EOF
gcloud auth activate-service-account --key-file="$work/key.json" > "$work/out" 2>&1 \
  || fail "activate-service-account: $(cat "$work/out")"

step() { echo "--- $*"; }

step "chunked upload from standard input, then download, list and delete"
python3 -c "import os,base64,sys; sys.stdout.write(base64.b64encode(os.urandom(900000)).decode())" > "$work/blob"
gcloud storage cp - gs://b/dir/blob < "$work/blob" > "$work/out" 2>&1 || fail "cp -: $(cat "$work/out")"
gcloud storage cat gs://b/dir/blob > "$work/blob.back" 2> "$work/out" || fail "cat: $(cat "$work/out")"
cmp -s "$work/blob" "$work/blob.back" || fail "downloaded object differs"
gcloud storage ls gs://b/dir/ > "$work/ls" 2>&1 || fail "ls: $(cat "$work/ls")"
grep -qx "gs://b/dir/blob" "$work/ls" || fail "ls did not list the object: $(cat "$work/ls")"
gcloud storage rm gs://b/dir/blob > "$work/out" 2>&1 || fail "rm: $(cat "$work/out")"
if gcloud storage cat gs://b/dir/blob > /dev/null 2>&1; then fail "object still there after rm"; fi

step "small file upload"
printf '{"a":1}\n{"a":2}\n' | gzip -n > "$work/rows.json.gz"
gcloud storage cp "$work/rows.json.gz" gs://b/staging/rows.json.gz > "$work/out" 2>&1 || fail "cp file: $(cat "$work/out")"

sdk_root=$(gcloud info --format='value(installation.sdk_root)' 2>/dev/null)
discovery="$sdk_root/platform/bq/discovery_next/bigquery.json"
bqc=(bq --api "$base" --discovery_file "$discovery" --project_id p --headless --quiet)

step "bq dataset show, create, duplicate"
"${bqc[@]}" show --format=json p:d > "$work/out" 2>&1 || fail "bq show: $(cat "$work/out")"
grep -q '"location": *"US"' "$work/out" || fail "bq show: $(cat "$work/out")"
"${bqc[@]}" mk --dataset --location=EU p:d2 > "$work/out" 2>&1 || fail "bq mk: $(cat "$work/out")"
if "${bqc[@]}" mk --dataset p:d2 > "$work/out" 2>&1; then fail "duplicate bq mk succeeded"; fi
grep -qi "already exists" "$work/out" || fail "duplicate bq mk: $(cat "$work/out")"

step "bq load of the gzip NDJSON object"
"${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --autodetect d.t gs://b/staging/rows.json.gz \
  > "$work/out" 2>&1 || fail "bq load: $(cat "$work/out")"
"${bqc[@]}" show --format=json d.t > "$work/out" 2>&1 || fail "bq show table: $(cat "$work/out")"
grep -q '"numRows": *"2"' "$work/out" || fail "bq show table: $(cat "$work/out")"

step "bq load of a bad object reports the job error"
printf '{"a":1}\nnot json\n' | gzip -n > "$work/bad.json.gz"
gcloud storage cp "$work/bad.json.gz" gs://b/staging/bad.json.gz > /dev/null 2>&1 || fail "cp bad"
if "${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --autodetect d.t gs://b/staging/bad.json.gz \
  > "$work/out" 2>&1; then fail "bad load succeeded"; fi
grep -q "JSON table encountered too many errors" "$work/out" || fail "bad load: $(cat "$work/out")"

step "bq load with the schema file lorvane -schema prints"
# The file and the staged rows are what lorvane gives for the native
# stand-in's table of every column type (gcloud.bq.schema: source).
gzip -n < "$testdata/all_types.ndjson" > "$work/typed.json.gz"
gcloud storage cp "$work/typed.json.gz" gs://b/staging/typed.json.gz > /dev/null 2>&1 || fail "cp typed"
"${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --schema="$testdata/all_types_schema.json" \
  d.typed gs://b/staging/typed.json.gz > "$work/out" 2>&1 || fail "bq load --schema: $(cat "$work/out")"
"${bqc[@]}" show --format=json d.typed > "$work/out" 2>&1 || fail "bq show typed: $(cat "$work/out")"
grep -q '"numRows": *"3"' "$work/out" || fail "bq show typed: $(cat "$work/out")"

step "bq load lays a new table out; another partitioning is refused"
"${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --schema="$testdata/all_types_schema.json" \
  --time_partitioning_field=Day --time_partitioning_type=MONTH --clustering_fields=Name,Count \
  d.laid gs://b/staging/typed.json.gz > "$work/out" 2>&1 || fail "bq load laid out: $(cat "$work/out")"
"${bqc[@]}" show --format=json d.laid > "$work/out" 2>&1 || fail "bq show laid: $(cat "$work/out")"
grep -q '"type": *"MONTH"' "$work/out" && grep -q '"Name", *"Count"' "$work/out" ||
  fail "bq show laid: $(cat "$work/out")"
if "${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --schema="$testdata/all_types_schema.json" \
  --time_partitioning_field=Day --time_partitioning_type=DAY d.laid gs://b/staging/typed.json.gz \
  > "$work/out" 2>&1; then fail "load with another partitioning succeeded"; fi
tr "\n" " " < "$work/out" | grep -q "Incompatible table partitioning specification" || fail "relaid load: $(cat "$work/out")"

step "bq load with a schema reports a value that does not fit its field"
printf '{"Count":1.5}\n' | gzip -n > "$work/misfit.json.gz"
gcloud storage cp "$work/misfit.json.gz" gs://b/staging/misfit.json.gz > /dev/null 2>&1 || fail "cp misfit"
if "${bqc[@]}" load --source_format=NEWLINE_DELIMITED_JSON --schema="$testdata/all_types_schema.json" \
  d.typed gs://b/staging/misfit.json.gz > "$work/out" 2>&1; then fail "misfit load succeeded"; fi
grep -q "Field: Count; Value: 1.5" "$work/out" || fail "misfit load: $(cat "$work/out")"

echo "PASSED"

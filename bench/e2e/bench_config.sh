# Sourced by the end-to-end benchmarks. bench_config TABLES [GCS_EXTRA]
# [SYNC_LINE] prints a run's configuration: the native-protocol stand-in on
# $iris_port with its fixed login, and the Google stand-in's project p,
# dataset d and bucket b. GCS_EXTRA continues the gcs map (", compression:
# none"); SYNC_LINE is a whole sync map.
bench_config() {
  cat <<YAML
jdbc:
  driver: iris
  host: 127.0.0.1
  port: $iris_port
  namespace: USER
  user: _SYSTEM
  password: SYS
  tables: [$1]
gcloud:
  project: p
  bq: {dataset: d}
  gcs: {tmp_bucket: b${2:-}}
YAML
  if [[ -n ${3:-} ]]; then echo "$3"; fi
}

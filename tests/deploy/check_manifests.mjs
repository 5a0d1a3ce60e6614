// Checks deployment manifests offline: every Kubernetes object against the
// Kubernetes API's own schemas (the kubernetes-models package), every Cloud
// Run job against cloud_run_job.schema.json, then the rules that make a
// manifest run lorvane as meant (see lorvaneRules).
//
//   node check_manifests.mjs FILE...   prints each fault; exit status 1 on any
//
// checkFiles is also the library of manifest_faults_test.mjs.
import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import { fileURLToPath } from "node:url";
import Ajv from "ajv";
import { parseAllDocuments } from "yaml";

const here = fileURLToPath(new URL(".", import.meta.url));
const ajv = new Ajv({ allErrors: true, strict: true, strictRequired: false });
const validateCloudRunJob = ajv.compile(JSON.parse(readFileSync(`${here}/cloud_run_job.schema.json`, "utf8")));

// The documents of a YAML text, as plain objects; a syntax error is a fault.
export function parseManifests(text) {
  return parseAllDocuments(text).map((doc) => {
    if (doc.errors.length > 0) throw new Error(doc.errors.map((e) => e.message).join("; "));
    return doc.toJS();
  });
}

async function schemaFaults(object) {
  if (object.apiVersion === "run.googleapis.com/v1" && object.kind === "Job") {
    if (validateCloudRunJob(object)) return [];
    return validateCloudRunJob.errors.map((e) => `${e.instancePath || "/"} ${e.message} ${JSON.stringify(e.params)}`);
  }
  let model;
  try {
    model = (await import(`kubernetes-models/${object.apiVersion}/${object.kind}`))[object.kind];
  } catch {
    return [`no Kubernetes schema for ${object.apiVersion} ${object.kind}`];
  }
  try {
    new model(object).validate();
    return [];
  } catch (e) {
    return [e.message];
  }
}

function env(container, name) {
  return (container.env ?? []).find((v) => v.name === name);
}

// What a Job spec must hold beyond its schema: the API server's own rules
// for per-index retries, and the shard count lorvane is told.
function jobSpecFaults(spec) {
  const faults = [];
  if (spec.completionMode === "Indexed" && spec.backoffLimitPerIndex === undefined)
    faults.push("no backoffLimitPerIndex: one shard's failing table would use up every shard's retries");
  if (spec.backoffLimitPerIndex !== undefined && spec.completionMode !== "Indexed")
    faults.push("backoffLimitPerIndex needs completionMode Indexed");
  if (spec.maxFailedIndexes !== undefined && spec.backoffLimitPerIndex === undefined)
    faults.push("maxFailedIndexes needs backoffLimitPerIndex");
  if (spec.maxFailedIndexes > spec.completions) faults.push("maxFailedIndexes is above completions");
  if (spec.podFailurePolicy && spec.template?.spec?.restartPolicy !== "Never")
    faults.push("podFailurePolicy needs restartPolicy Never");
  if (spec.backoffLimit !== undefined && spec.backoffLimitPerIndex !== undefined)
    faults.push("backoffLimit and backoffLimitPerIndex together: the job-wide limit cuts the per-shard retries short");
  for (const c of spec.template?.spec?.containers ?? []) {
    const count = env(c, "LORVANE_SHARD_COUNT");
    if (!count) {
      faults.push(`container ${c.name} has no LORVANE_SHARD_COUNT: every pod would copy every table`);
    } else if (count.value !== String(spec.completions)) {
      faults.push(`LORVANE_SHARD_COUNT is ${JSON.stringify(count.value)} but completions is ${spec.completions}: ` +
        "some tables would be copied twice or never");
    }
    if (!env(c, "LORVANE_SHARD_INDEX")) faults.push(`container ${c.name} has no LORVANE_SHARD_INDEX`);
    // The shards of a run meet under its id: one that differs per pod
    // leaves shard 0 waiting for ranges nobody stages.
    const runId = env(c, "LORVANE_RUN_ID")?.valueFrom?.fieldRef?.fieldPath;
    if (runId !== undefined && !runId.startsWith("metadata.labels["))
      faults.push(`LORVANE_RUN_ID comes from ${runId}, which differs per pod: the shards would never meet`);
  }
  return faults;
}

function cloudRunFaults(job) {
  const faults = [];
  const task = job.spec.template.spec.template.spec;
  for (const c of task.containers)
    for (const v of c.env ?? [])
      if (v.valueFrom?.secretKeyRef?.key === "latest" || (v.valueFrom && v.valueFrom.secretKeyRef.key === undefined))
        faults.push(`secret of ${v.name} is not pinned to a version`);
  for (const vol of task.volumes ?? [])
    for (const item of vol.secret?.items ?? [])
      if (!/^[0-9]+$/.test(item.key)) faults.push(`volume ${vol.name} takes secret version ${item.key}, not a pinned one`);
  const annotations = job.spec.template.metadata?.annotations ?? {};
  const interfaces = annotations["run.googleapis.com/network-interfaces"];
  if (interfaces !== undefined) {
    let parsed;
    try {
      parsed = JSON.parse(interfaces);
    } catch {
      parsed = null;
    }
    if (!Array.isArray(parsed) || parsed.some((i) => typeof i?.network !== "string" && typeof i?.subnetwork !== "string"))
      faults.push("run.googleapis.com/network-interfaces is not a JSON list of {network, subnetwork}");
  }
  if (interfaces === undefined && annotations["run.googleapis.com/vpc-access-connector"] === undefined)
    faults.push("no VPC egress: a database on private addresses is out of reach");
  return faults;
}

// The rules lorvane's own manifests follow, beyond any schema.
function lorvaneRules(objects) {
  const faults = [];
  const jobs = objects.filter((o) => o.apiVersion === "batch/v1" && o.kind === "Job");
  const cronJobs = objects.filter((o) => o.apiVersion === "batch/v1" && o.kind === "CronJob");
  for (const j of jobs) faults.push(...jobSpecFaults(j.spec).map((f) => `Job ${j.metadata.name}: ${f}`));
  for (const c of cronJobs) {
    faults.push(...jobSpecFaults(c.spec.jobTemplate.spec).map((f) => `CronJob ${c.metadata.name}: ${f}`));
    // The Job of the same name is the one the CronJob starts on a schedule.
    for (const j of jobs.filter((j) => j.metadata.name === c.metadata.name))
      if (!isDeepStrictEqual(c.spec.jobTemplate.spec, j.spec))
        faults.push(`CronJob ${c.metadata.name}: its jobTemplate differs from Job ${j.metadata.name}'s spec`);
  }
  for (const r of objects.filter((o) => o.apiVersion === "run.googleapis.com/v1" && o.kind === "Job"))
    faults.push(...cloudRunFaults(r).map((f) => `Cloud Run Job ${r.metadata.name}: ${f}`));
  return faults;
}

// Every fault of the manifests in `texts` (a map from file name to YAML
// text), checked together so rules can compare files; [] when all pass.
export async function checkTexts(texts) {
  const faults = [];
  const objects = [];
  for (const [file, text] of Object.entries(texts)) {
    let docs;
    try {
      docs = parseManifests(text);
    } catch (e) {
      faults.push(`${file}: ${e.message}`);
      continue;
    }
    for (const o of docs.filter((d) => d !== null)) {
      for (const f of await schemaFaults(o)) faults.push(`${file}: ${o.kind} ${o.metadata?.name}: ${f}`);
      objects.push(o);
    }
  }
  if (faults.length === 0) faults.push(...lorvaneRules(objects));
  return faults;
}

export async function checkFiles(files) {
  return checkTexts(Object.fromEntries(files.map((f) => [f, readFileSync(f, "utf8")])));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.slice(2);
  const faults = await checkFiles(files);
  for (const f of faults) console.log(`FAIL: ${f}`);
  if (faults.length > 0) process.exit(1);
  console.log(`PASS: ${files.join(" ")}`);
}

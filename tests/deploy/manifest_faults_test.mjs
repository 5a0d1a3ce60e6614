// The manifest check catches what it is there for: each case breaks one
// thing in the committed manifests and must be refused with its reason,
// and the manifests themselves must pass.
//
//   node manifest_faults_test.mjs DEPLOY_DIR
import { readFileSync } from "node:fs";
import { parseDocument, stringify } from "yaml";
import { checkTexts } from "./check_manifests.mjs";

const deploy = process.argv[2];
const files = ["kubernetes/lorvane-setup.yaml", "kubernetes/lorvane-job.yaml", "kubernetes/lorvane-cronjob.yaml",
  "cloud-run/lorvane-job.yaml", "kubernetes/lorvane-split-job.yaml"];
const texts = Object.fromEntries(files.map((f) => [f, readFileSync(`${deploy}/${f}`, "utf8")]));

// Applies `edit` to the object at document `index` of `file`.
function mutate(file, index, edit) {
  const docs = texts[file].split(/^---$/m).map((d) => parseDocument(d).toJS());
  edit(docs[index]);
  return { ...texts, [file]: docs.map((d) => stringify(d)).join("---\n") };
}
const container = (job) => job.spec.template.spec.containers[0];
const runTask = (job) => job.spec.template.spec.template.spec;

const cases = [
  ["a count that is not a number", "kubernetes/lorvane-job.yaml", 0, (j) => { j.spec.completions = "four"; },
    "completions"],
  ["a shard count that differs from completions", "kubernetes/lorvane-job.yaml", 0,
    (j) => { container(j).env.find((v) => v.name === "LORVANE_SHARD_COUNT").value = "3"; },
    "LORVANE_SHARD_COUNT is \"3\" but completions is 4"],
  ["job-wide retries", "kubernetes/lorvane-job.yaml", 0,
    (j) => { delete j.spec.backoffLimitPerIndex; delete j.spec.maxFailedIndexes; delete j.spec.podFailurePolicy; },
    "no backoffLimitPerIndex"],
  ["a CronJob that drifted from the Job", "kubernetes/lorvane-cronjob.yaml", 0,
    (c) => { c.spec.jobTemplate.spec.parallelism = 2; }, "jobTemplate differs"],
  ["a CronJob without a schedule", "kubernetes/lorvane-cronjob.yaml", 0, (c) => { delete c.spec.schedule; },
    "schedule"],
  ["a pod without containers", "kubernetes/lorvane-job.yaml", 0, (j) => { delete j.spec.template.spec.containers; },
    "containers"],
  ["a misspelt Cloud Run field", "cloud-run/lorvane-job.yaml", 0,
    (j) => { j.spec.template.spec.taskcount = j.spec.template.spec.taskCount; }, "additionalProperty"],
  ["an unpinned secret", "cloud-run/lorvane-job.yaml", 0,
    (j) => { runTask(j).containers[0].env[1].valueFrom.secretKeyRef.key = "latest"; }, "not pinned"],
  ["no VPC egress", "cloud-run/lorvane-job.yaml", 0, (j) => { delete j.spec.template.metadata; }, "no VPC egress"],
  ["an unknown egress setting", "cloud-run/lorvane-job.yaml", 0,
    (j) => { j.spec.template.metadata.annotations["run.googleapis.com/vpc-access-egress"] = "private"; }, "allowed"],
  ["a Cloud Run job without an image", "cloud-run/lorvane-job.yaml", 0,
    (j) => { delete runTask(j).containers[0].image; }, "image"],
  ["a run id of each pod's own", "kubernetes/lorvane-split-job.yaml", 1,
    (j) => { container(j).env.find((v) => v.name === "LORVANE_RUN_ID").valueFrom.fieldRef.fieldPath = "metadata.uid"; },
    "LORVANE_RUN_ID comes from metadata.uid, which differs per pod"],
  ["a split job whose shard count differs", "kubernetes/lorvane-split-job.yaml", 1,
    (j) => { j.spec.completions = 3; }, "LORVANE_SHARD_COUNT is \"4\" but completions is 3"],
];

let failed = 0;
const asIs = await checkTexts(texts);
if (asIs.length > 0) {
  console.log(`FAIL: the committed manifests: ${asIs.join("; ")}`);
  failed++;
}
for (const [name, file, index, edit, want] of cases) {
  const faults = await checkTexts(mutate(file, index, edit));
  if (!faults.some((f) => f.includes(want))) {
    console.log(`FAIL: ${name}: want a fault naming ${JSON.stringify(want)}, got ${JSON.stringify(faults)}`);
    failed++;
  }
}
if (failed > 0) process.exit(1);
console.log(`PASS: the manifests pass and ${cases.length} broken forms are refused`);

// Validates the objects on standard input (a JSON list) against the API's
// schemas, one line per object; exits 1 if any is invalid or unknown.
import { readFileSync } from 'node:fs';

const modules = {
  'v1': 'kubernetes-models/v1',
  'apps/v1': 'kubernetes-models/apps/v1',
  'monitoring.coreos.com/v1': '@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1',
};
let bad = 0;
for (const doc of JSON.parse(readFileSync(0, 'utf8'))) {
  const name = `${doc.apiVersion} ${doc.kind} ${doc.metadata?.name}`;
  const Kind = modules[doc.apiVersion] && (await import(modules[doc.apiVersion]))[doc.kind];
  if (!Kind) {
    bad++;
    console.log(`unknown: ${name}`);
    continue;
  }
  try {
    new Kind(doc).validate();
  } catch (error) {
    bad++;
    console.log(`invalid: ${name}: ${error.message}`);
  }
}
console.log(bad ? `${bad} objects invalid` : 'every object valid');
process.exit(bad ? 1 : 0);

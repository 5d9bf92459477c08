// The differential oracle of the plugin signature verifier: the pinned @sigstore/verify judges
// each bundle over the artifact against a trusted root, with one transparency-log entry, one SCT
// and one timestamp required (the thresholds our verifier holds to as well).
//
// usage: node sigstore_oracle.js NODE_MODULES ARTIFACT DEFAULT_ROOT BUNDLE...
// A bundle NAME.json is judged against NAME.root.json when that file exists, else against
// DEFAULT_ROOT. Prints one line per bundle: "NAME accept" or "NAME refuse: MESSAGE".
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, artifactPath, defaultRoot, ...bundles] = process.argv.slice(2);
const { bundleFromJSON } = require(path.join(modules, '@sigstore/bundle'));
const { TrustedRoot } = require(path.join(modules, '@sigstore/protobuf-specs'));
const { Verifier, toSignedEntity, toTrustMaterial } = require(path.join(modules, '@sigstore/verify'));

const artifact = fs.readFileSync(artifactPath);
for (const bundlePath of bundles) {
  const name = path.basename(bundlePath, '.json');
  const own = bundlePath.replace(/\.json$/, '.root.json');
  const rootPath = fs.existsSync(own) ? own : defaultRoot;
  let verdict = 'accept';
  try {
    const root = TrustedRoot.fromJSON(JSON.parse(fs.readFileSync(rootPath, 'utf8')));
    const verifier = new Verifier(toTrustMaterial(root), { tlogThreshold: 1, ctlogThreshold: 1, timestampThreshold: 1 });
    const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundlePath, 'utf8')));
    verifier.verify(toSignedEntity(bundle, artifact));
  } catch (e) {
    verdict = 'refuse: ' + String(e && e.message ? e.message : e).replace(/\s+/g, ' ');
  }
  console.log(name + ' ' + verdict);
}

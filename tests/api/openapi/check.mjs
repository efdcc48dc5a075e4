// The description document as Node's fetch receives it from the real listener, checked by two independent
// OpenAPI validators; and the health probe through the same client.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Validator } from "@seriousme/openapi-schema-validator";
import SwaggerParser from "@apidevtools/swagger-parser";

const host = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "inherit"] });
const first = await new Promise((resolve, reject) => {
  createInterface({ input: host.stdout }).once("line", resolve);
  host.once("exit", (code) => reject(new Error(`host ended with ${code}`)));
});
const { endpoint, token } = JSON.parse(first);
const failures = [];
const check = (ok, what) => { if (!ok) { failures.push(what); console.error("FAIL:", what); } };
try {
  const health = await fetch(`${endpoint}/health`);
  check(health.status === 200, `health status ${health.status}`);
  check(await health.text() === '{"app":"Dovevid","status":"ok","version":"11.0.28"}', "health body");
  check(health.headers.get("cache-control") === "no-store", "health cache-control");

  const response = await fetch(`${endpoint}/v2/openapi.json`, { headers: { Authorization: `Bearer ${token}` } });
  check(response.status === 200, `document status ${response.status}`);
  const text = await response.text();
  const document = JSON.parse(text);
  check(document.openapi === "3.1.0", "openapi 3.1.0");
  check(Object.keys(document.paths).length === 17, "17 paths");

  const schema = await new Validator().validate(structuredClone(document));
  check(schema.valid, `openapi-schema-validator: ${JSON.stringify(schema.errors)}`);
  try {
    await SwaggerParser.validate(structuredClone(document));
  } catch (error) {
    check(false, `swagger-parser: ${error.message}`);
  }
  const again = await fetch(`${endpoint}/v2/openapi.json`, { headers: { Authorization: `Bearer ${token}` } });
  check(await again.text() === text, "the document is the same byte for byte on a second read");
  const refused = await fetch(`${endpoint}/v2/openapi.json`);
  check(refused.status === 401, `without the token ${refused.status}`);
} finally {
  host.stdin.end();
}
await new Promise((resolve) => host.once("exit", resolve));
if (failures.length) process.exit(1);
console.log("description document: valid");

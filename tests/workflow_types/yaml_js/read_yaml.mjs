// Reads a YAML file with the `yaml` package (YAML 1.2 core schema) and prints it as JSON.
import { readFileSync } from "node:fs";
import { parse } from "yaml";

process.stdout.write(JSON.stringify(parse(readFileSync(process.argv[2], "utf8"))));

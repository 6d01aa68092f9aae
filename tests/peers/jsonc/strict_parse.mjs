// Reads a file as an editor of JSON with comments does (comments and trailing commas
// allowed), refusing what such an editor reports as an error and a name repeated in one
// object, and prints the document as JSON with its members in name order.
//   node strict_parse.mjs FILE
import { readFileSync } from 'node:fs';
import { parseTree, printParseErrorCode } from 'jsonc-parser';

const text = readFileSync(process.argv[2], 'utf8');
const errors = [];
const root = parseTree(text, errors, { allowTrailingComma: true, disallowComments: false });
if (errors.length > 0) {
  const { error, offset } = errors[0];
  console.error(`${printParseErrorCode(error)} at offset ${offset}`);
  process.exit(1);
}

function value(node) {
  if (node === undefined) {
    return null;
  }
  if (node.type === 'object') {
    const out = {};
    for (const property of node.children ?? []) {
      const [key, member] = property.children;
      if (Object.hasOwn(out, key.value)) {
        console.error(`the member "${key.value}" is repeated at offset ${key.offset}`);
        process.exit(1);
      }
      out[key.value] = value(member);
    }
    return out;
  }
  if (node.type === 'array') {
    return (node.children ?? []).map(value);
  }
  return node.value;
}

function sorted(item) {
  if (Array.isArray(item)) {
    return item.map(sorted);
  }
  if (item !== null && typeof item === 'object') {
    return Object.fromEntries(Object.keys(item).sort().map((key) => [key, sorted(item[key])]));
  }
  return item;
}

process.stdout.write(JSON.stringify(sorted(value(root))) + '\n');

"""Reads a configuration file as strictly as the editors that own its format do, and prints
its document as JSON with its members in name order; exits 1 naming the fault otherwise.

    strict_parse.py json|toml|yaml FILE

json refuses comments, trailing commas and a name repeated in one object; toml is tomllib's
TOML 1.0; yaml is PyYAML's safe loader refusing a key repeated in one mapping. Other tests
import it and call `read` for many files in one process.
"""

import datetime
import json
import sys
import tomllib

import yaml


def unique_pairs(pairs):
    names = set()
    for name, _ in pairs:
        if name in names:
            raise ValueError(f'the member "{name}" is repeated in one object')
        names.add(name)
    return dict(pairs)


class UniqueKeyLoader(yaml.SafeLoader):
    """PyYAML's safe loader, refusing a key that a mapping holds twice."""

    def construct_mapping(self, node, deep=False):
        keys = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=deep)
            if key in keys:
                raise yaml.constructor.ConstructorError(
                    None, None, f'the key {key!r} is repeated', key_node.start_mark)
            keys.add(key)
        return super().construct_mapping(node, deep=deep)


def plain(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    raise TypeError(f'cannot print {type(value).__name__}')


def read(style, path):
    """The document of the file at `path` in `style`; raises ValueError, TOMLDecodeError or
    YAMLError for what its editor would refuse."""
    with open(path, 'rb') as file:
        data = file.read()
    if style == 'json':
        # A byte order mark that the file has is read as editors read it.
        return json.loads(data.decode('utf-8-sig'), object_pairs_hook=unique_pairs)
    if style == 'toml':
        return tomllib.loads(data.decode('utf-8'))
    if style == 'yaml':
        return yaml.load(data.decode('utf-8'), Loader=UniqueKeyLoader)
    raise ValueError(f'unknown format {style}')


def main():
    style, path = sys.argv[1], sys.argv[2]
    try:
        document = read(style, path)
    except (ValueError, tomllib.TOMLDecodeError, yaml.YAMLError) as error:
        print(f'{path}: {error}', file=sys.stderr)
        return 1
    print(json.dumps(document, sort_keys=True, ensure_ascii=False, default=plain))
    return 0


if __name__ == '__main__':
    sys.exit(main())

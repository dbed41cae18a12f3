"""write-yaml: descriptions from an editor's payload land in a schema YAML file,
everything else in the file survives, and a bad payload never damages it."""
import base64
import json
import os
import stat

import pytest

from support import run_cli

SCHEMA = """\
version: 2

# Marts of the shop.
models:
  - name: customers   # one row per customer
    description: Old customer text
    meta:
      owner: data-team
    columns:
      - name: customer_id
        description: Primary key
        tests: [unique, not_null]
      - name: customer_id
        description: A duplicate entry that must stay untouched
      - description: A column entry without a name
      - name: first_name
  - name: orders
    config:
      materialized: table
  - name: customers
    description: Second entry with the same name
"""


def payload(obj) -> str:
    return base64.b64encode(json.dumps(obj).encode("utf-8")).decode("ascii")


def write_yaml(path, *args, env=None):
    return run_cli("write-yaml", "--yaml-file-path", path, *args, env=env)


def replace_block(text, old, new):
    assert text.count(old) == 1, old
    return text.replace(old, new)


EDITS = {
    "existing model, existing and new columns, first match only": (
        {"modelName": "customers", "description": "Customers of the shop",
         "changes": {"customer_id": "Surrogate key", "first_name": "Given name", "email": "Mail address",
                     "age": "Age in years"}},
        lambda s: replace_block(
            replace_block(
                replace_block(s, "    description: Old customer text\n", "    description: Customers of the shop\n"),
                "        description: Primary key\n", "        description: Surrogate key\n"),
            "      - name: first_name\n",
            "      - name: first_name\n        description: Given name\n"
            "      - name: email\n        description: Mail address\n"
            "      - name: age\n        description: Age in years\n"),
    ),
    "new model with description and columns in payload order": (
        {"modelName": "payments", "description": "Payments", "changes": {"b": "second", "a": "first"}},
        lambda s: s + "  - name: payments\n    description: Payments\n    columns:\n"
                      "      - name: b\n        description: second\n"
                      "      - name: a\n        description: first\n",
    ),
    "new model without description or changes": (
        {"modelName": "payments", "changes": {}},
        lambda s: s + "  - name: payments\n",
    ),
    "null description, existing model without columns gets them": (
        {"modelName": "orders", "description": None, "changes": {"order_id": "Key"}},
        lambda s: replace_block(
            s, "      materialized: table\n",
            "      materialized: table\n    description:\n    columns:\n      - name: order_id\n"
            "        description: Key\n"),
    ),
    "no description member leaves the model's description alone": (
        {"modelName": "customers", "changes": {"first_name": "Given name"}},
        lambda s: replace_block(s, "      - name: first_name\n",
                                "      - name: first_name\n        description: Given name\n"),
    ),
    "non-ASCII text is written as UTF-8": (
        {"modelName": "customers", "description": "Kunden – Grüße 😀", "changes": {}},
        lambda s: replace_block(s, "    description: Old customer text\n",
                                "    description: Kunden – Grüße 😀\n"),
    ),
    "empty changes on an existing model rewrite the same content": (
        {"modelName": "orders", "changes": {}},
        lambda s: s,
    ),
}


@pytest.mark.parametrize("obj,expect", list(EDITS.values()), ids=list(EDITS))
def test_edits_keep_everything_else(tmp_path, obj, expect):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    proc = write_yaml(path, "--data", payload(obj))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert path.read_text(encoding="utf-8") == expect(SCHEMA)
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]  # no temporary file left behind


def test_layout_is_normalised_to_the_fixed_indentation(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n- name: a\n  columns:\n  - name: x\n    description: y\n", encoding="utf-8")
    proc = write_yaml(path, "--data", payload({"modelName": "a", "changes": {}}))
    assert proc.returncode == 0, proc.stderr
    assert path.read_text(encoding="utf-8") == (
        "models:\n  - name: a\n    columns:\n      - name: x\n        description: y\n")


def test_utf8_whatever_the_locale(tmp_path):
    """Under a plain ASCII locale the file and the --file payload are still UTF-8."""
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA.replace("Old customer text", "Alte Kundentexte – ü"), encoding="utf-8")
    data_file = tmp_path / "payload.txt"
    data_file.write_text(payload({"modelName": "orders", "description": "Bestellungen – ß", "changes": {}}),
                         encoding="utf-8")
    env = {"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    proc = write_yaml(path, "--file", data_file, env=env)
    assert proc.returncode == 0, proc.stderr
    text = path.read_text(encoding="utf-8")
    assert "    description: Alte Kundentexte – ü\n" in text
    assert "      materialized: table\n    description: Bestellungen – ß\n" in text


@pytest.mark.parametrize("how", ["file over data", "file with trailing line end"])
def test_payload_from_file(tmp_path, how):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    data_file = tmp_path / "payload.b64"
    text = payload({"modelName": "orders", "description": "From the file", "changes": {}})
    if how == "file with trailing line end":
        text = text[:20] + "\n" + text[20:] + "\n"
        args = ["--file", data_file]
    else:
        args = ["--data", payload({"modelName": "orders", "description": "From data", "changes": {}}),
                "--file", data_file]
    data_file.write_text(text, encoding="utf-8")
    proc = write_yaml(path, *args)
    assert proc.returncode == 0, proc.stderr
    out = path.read_text(encoding="utf-8")
    assert "    description: From the file\n" in out and "From data" not in out


@pytest.mark.parametrize("args", [[], ["--data", ""], ["--file", "EMPTY"]], ids=["nothing", "empty data", "empty file"])
def test_no_payload_does_nothing(tmp_path, args):
    empty = tmp_path / "empty.txt"
    empty.write_text("", encoding="utf-8")
    args = [str(empty) if a == "EMPTY" else a for a in args]
    missing = tmp_path / "does-not-exist.yml"
    proc = write_yaml(missing, *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert not missing.exists()


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii")


def deeply_nested(depth):
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


GOOD = payload({"modelName": "customers", "changes": {"first_name": "x"}})

FAILURES = {
    # name: (data payload, schema text or None for a missing file, exception in the traceback)
    "bad base64 padding": ("abc", SCHEMA, "binascii.Error"),
    "non-ASCII payload text": ("Zm9v\u00e9", SCHEMA, "ValueError"),
    "payload not UTF-8": (b64(b"\xff\xfe{}"), SCHEMA, "UnicodeDecodeError"),
    "payload not JSON": (b64(b"{not json"), SCHEMA, "JSONDecodeError"),
    "payload without modelName": (payload({"changes": {}}), SCHEMA, "KeyError: 'modelName'"),
    "payload without changes": (payload({"modelName": "customers", "description": "d"}), SCHEMA,
                                "KeyError: 'changes'"),
    "payload not an object": (payload(["customers"]), SCHEMA, "TypeError"),
    "changes not an object": (payload({"modelName": "customers", "changes": ["a"]}), SCHEMA, "AttributeError"),
    "schema file missing": (GOOD, None, "FileNotFoundError"),
    "schema not valid YAML": (GOOD, "models: [\n  - name: a\n", "ruamel.yaml"),
    "schema without models": (GOOD, "version: 2\nsources: []\n", "KeyError: 'models'"),
    "schema empty": (GOOD, "", "TypeError"),
    "model entry without name": (GOOD, "models:\n  - description: x\n  - name: customers\n", "KeyError: 'name'"),
    "columns not a sequence": (GOOD, "models:\n  - name: customers\n    columns: 5\n", "TypeError"),
    "column entry not a mapping": (GOOD, "models:\n  - name: customers\n    columns: [first_name]\n",
                                   "AttributeError"),
    # Valid to the last check, but too deep for the YAML writer: the failure comes
    # while the new document is being written out.
    "failure while writing": (payload({"modelName": "customers", "changes": {"first_name": deeply_nested(600)}}),
                              SCHEMA, "RecursionError"),
}


@pytest.mark.parametrize("data,schema,error", list(FAILURES.values()), ids=list(FAILURES))
def test_bad_input_fails_and_leaves_the_file_unchanged(tmp_path, data, schema, error):
    path = tmp_path / "schema.yml"
    if schema is not None:
        path.write_bytes(schema.encode("utf-8"))
        os.chmod(path, 0o640)
    proc = write_yaml(path, "--data", data)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "Traceback (most recent call last)" in proc.stderr and error in proc.stderr, proc.stderr[-2000:]
    if schema is None:
        assert not path.exists()
    else:
        assert path.read_bytes() == schema.encode("utf-8")
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ([] if schema is None else ["schema.yml"])


@pytest.mark.parametrize("payload_file", ["missing", "not UTF-8"])
def test_unreadable_payload_file_fails(tmp_path, payload_file):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    data_file = tmp_path / "payload.b64"
    if payload_file == "not UTF-8":
        data_file.write_bytes(b"\xff\xfe\xfd")
    proc = write_yaml(path, "--file", data_file, "--data", GOOD)
    assert proc.returncode == 1
    assert ("FileNotFoundError" if payload_file == "missing" else "UnicodeDecodeError") in proc.stderr
    assert path.read_text(encoding="utf-8") == SCHEMA


def test_rewrite_keeps_permissions_and_symlinks(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "schema.yml"
    target.write_text(SCHEMA, encoding="utf-8")
    os.chmod(target, 0o604)
    link = tmp_path / "link.yml"
    link.symlink_to(target)
    proc = write_yaml(link, "--data", payload({"modelName": "orders", "description": "Linked", "changes": {}}))
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink()
    assert "    description: Linked\n" in target.read_text(encoding="utf-8")
    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    assert sorted(os.listdir(real)) == ["schema.yml"]

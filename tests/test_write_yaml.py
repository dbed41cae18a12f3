"""write-yaml: descriptions from an editor's payload land in a schema YAML file,
everything else in the file survives, and a bad payload never damages it."""
import base64
import errno
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

from support import leave_free_pages, run_cli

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


SEMANTIC_ONLY = """\
version: 2

semantic_models:
  - name: orders_sm   # the orders, for the semantic layer
    model: ref('orders')
    defaults:
      agg_time_dimension: order_date
"""

# Long texts and flow-style unit-test rows around the model that is edited: the
# library folds lines longer than 80 columns unless told not to.
LONG_LINES = """\
version: 2

unit_tests:
  - name: test_orders_amount
    model: orders
    given:
      - input: ref('stg_orders')
        rows:
          - {order_id: 1, customer_id: 1, order_date: '2024-01-01', status: completed, amount: 10, note: "some long text"}
          - {order_id: 2, customer_id: 3, order_date: '2024-01-02', status: completed, amount: 20, note: 'other text'}
    expect:
      rows:
        - {order_id: 1, amount: 10}

models:
  - name: customers
    description: Old text
  - name: orders
    description: "A very long description of the orders model that goes on and on beyond eighty columns, as people write."
    columns:
      - name: order_id
        description: The primary key of the orders table, unique and never null, which every other model joins on.

semantic_models:
  - name: orders_sm
    description: >
      Folded text that
      spans lines.
    model: ref('orders')
"""


@pytest.mark.parametrize("schema, obj, expect", [
    (SEMANTIC_ONLY, {"modelName": "orders", "description": "Orders", "changes": {"id": "Key"}},
     lambda s: s + "models:\n  - name: orders\n    description: Orders\n    columns:\n"
                   "      - name: id\n        description: Key\n"),
    ("version: 2\nsources: []\n", {"modelName": "orders", "changes": {}},
     lambda s: s + "models:\n  - name: orders\n"),
    (LONG_LINES, {"modelName": "customers", "description": "New text", "changes": {}},
     lambda s: replace_block(s, "    description: Old text\n", "    description: New text\n")),
    ("# Shop models\n\n---\nmodels:\n  - name: orders\n", {"modelName": "orders", "description": "D", "changes": {}},
     lambda s: s + "    description: D\n"),
], ids=["semantic models only", "sources only", "long lines elsewhere", "document start marker"])
def test_file_without_models_or_with_long_lines(tmp_path, schema, obj, expect):
    """A properties file without a models list gets one; every byte outside the
    edited model stays as it was."""
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    proc = write_yaml(path, "--data", payload(obj))
    assert proc.returncode == 0, proc.stderr
    assert path.read_text(encoding="utf-8") == expect(schema)


def test_windows_line_ends_are_kept(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_bytes(b"version: 2\r\n\r\nmodels:\r\n  - name: a   # kept\r\n    description: x\r\n")
    proc = write_yaml(path, "--data", payload({"modelName": "a", "description": "y", "changes": {}}))
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == b"version: 2\r\n\r\nmodels:\r\n  - name: a   # kept\r\n    description: y\r\n"


def test_temporary_file_of_a_killed_edit_is_removed_by_the_next_edit(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    # What an edit killed mid-write leaves, beside files that are not its kind.
    for name in [".schema.yml.k3x_9abc.tmp", ".schema.yml.zz00zz00.tmp"]:
        (tmp_path / name).write_text("models:\n  - na", encoding="utf-8")
    others = [".other.yml.k3x_9abc.tmp", ".schema.yml.tmp", "schema.yml.k3x_9abc.tmp", ".schema.yml.k3x_9abc.tmp.keep"]
    for name in others:
        (tmp_path / name).write_text("x", encoding="utf-8")
    proc = write_yaml(path, "--data", GOOD)
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(["schema.yml", *others])


@pytest.mark.parametrize("full", [True, False], ids=["disk full", "disk with room"])
def test_payload_file_cut_short_by_a_full_disk(tmp_path, monkeypatch, full):
    """A payload file that a full disk cut short is reported as the full disk,
    with the file's name; with room on the disk it is the decoding error."""
    from typer.testing import CliRunner

    import velloquin.cli.main as cli

    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    data_file = tmp_path / "payload.b64"
    data_file.write_text(payload({"modelName": "customers", "description": "x" * 300, "changes": {}})[:200],
                         encoding="utf-8")
    statvfs = os.statvfs

    class Stats:
        def __init__(self, real):
            self.f_bavail = 0 if full else real.f_bavail

        def __getattr__(self, name):
            return getattr(statvfs(tmp_path), name)

    monkeypatch.setattr(os, "statvfs", lambda p: Stats(statvfs(p)))
    result = CliRunner().invoke(cli.app, ["write-yaml", "--yaml-file-path", str(path), "--file", str(data_file)])
    assert result.exit_code == 1
    if full:
        assert isinstance(result.exception, OSError) and result.exception.errno == errno.ENOSPC
        assert str(data_file) in str(result.exception) and "No space left on device" in str(result.exception)
    else:
        assert isinstance(result.exception, json.JSONDecodeError)
    assert path.read_text(encoding="utf-8") == SCHEMA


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


ORDERS = {"modelName": "orders", "description": "Orders", "changes": {"id": "Key"}}
ORDERS_TEXT = "  - name: orders\n    description: Orders\n    columns:\n      - name: id\n        description: Key\n"


@pytest.mark.parametrize("schema, obj, expected", [
    ("", ORDERS, "models:\n" + ORDERS_TEXT),
    ("# Shop models\n\n", ORDERS, "# Shop models\n\nmodels:\n" + ORDERS_TEXT),
    ("---\n# Shop models", ORDERS, "---\n# Shop models\nmodels:\n" + ORDERS_TEXT),
    ("version: 2\nmodels:\n", ORDERS, "version: 2\nmodels:\n" + ORDERS_TEXT),
    ("version: 2\nmodels:  # to do\nsources: []\n", ORDERS,
     "version: 2\nmodels:  # to do\n" + ORDERS_TEXT + "sources: []\n"),
    ("models:\n  - name: orders\n    columns:\n  - name: customers\n",
     {"modelName": "orders", "changes": {"id": "Key"}},
     "models:\n  - name: orders\n    columns:\n      - name: id\n        description: Key\n  - name: customers\n"),
    ("models:\n  - name: orders\n    columns:\n", {"modelName": "orders", "description": "Orders", "changes": {}},
     "models:\n  - name: orders\n    columns:\n    description: Orders\n"),
], ids=["empty file", "comments only", "start marker and a comment", "models with nothing under it",
        "empty models before other keys", "columns with nothing under them", "empty columns, no column change"])
def test_file_half_way_written_takes_the_edit(tmp_path, schema, obj, expected):
    """A schema file as a user leaves it half-way through writing: what is
    empty counts as empty, and the edit lands."""
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    proc = write_yaml(path, "--data", payload(obj))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert path.read_text(encoding="utf-8") == expected
    assert dbt_reads(path)["models"][0]["name"] == "orders"


# Schema files whose models share nodes through anchors, aliases and merge
# keys, with the model the edit names.
SHARED = {
    "columns of two models through an alias": ("""\
version: 2

common: &common_cols
  - name: id
    description: Key
  - name: updated_at

models:
  - name: orders
    columns: *common_cols
  - name: customers
    description: &text Shared text
    columns: *common_cols
  - name: items
    description: *text
""", "customers"),
    "anchor on the columns of the model edited": ("""\
version: 2
models:
  - name: orders
    columns: &cols
      - name: id
        description: Key   # the key
  - name: customers
    columns: *cols
""", "orders"),
    "anchor on the columns of another model": ("""\
version: 2
models:
  - name: orders
    columns: &cols
      - name: id
        description: Key
  - name: customers
    columns: *cols
  - name: payments
    columns: *cols
""", "customers"),
    "one column entry of two models": ("""\
version: 2
models:
  - name: orders
    columns:
      - &id_col
        name: id
        description: Key
        data_tests: [unique]
  - name: customers
    columns:
      - *id_col
      - name: email
""", "customers"),
    "columns through a merge key": ("""\
version: 2
defaults: &defaults
  config:
    materialized: table
  columns:
    - name: id
      description: Key
models:
  - <<: *defaults
    name: orders
  - <<: *defaults
    name: customers
""", "customers"),
}


def edited(document, obj):
    """`document` (as dbt reads it) with the edit of `obj` made to its model
    alone: a copy in which no two places share a value, as aliases do."""
    document = json.loads(json.dumps(document))
    model = next(m for m in document["models"] if m["name"] == obj["modelName"])
    if "description" in obj:
        model["description"] = obj["description"]
    for name, text in obj["changes"].items():
        columns = model.setdefault("columns", [])
        column = next((c for c in columns if c.get("name") == name), None)
        if column is None:
            columns.append({"name": name, "description": text})
        else:
            column["description"] = text
    return document


@pytest.mark.parametrize("schema, model", list(SHARED.values()), ids=list(SHARED))
@pytest.mark.parametrize("changes", [{"id": "Edited key", "email": "Mail"}, {}], ids=["columns", "description only"])
def test_nodes_shared_with_other_models_change_for_the_named_model_alone(tmp_path, schema, model, changes):
    """Where anchors and aliases make models share a node, an edit of one of
    them gives it a copy of its own: the other models read as before."""
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    before = dbt_reads(path)
    obj = {"modelName": model, "description": "New text", "changes": changes}
    proc = write_yaml(path, "--data", payload(obj))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert dbt_reads(path) == edited(before, obj)


def test_other_models_keep_their_alias_of_the_shared_node(tmp_path):
    schema = """\
version: 2
common: &common_cols
  - name: id
    description: Key   # the key
models:
  - name: orders
    columns: *common_cols
  - name: customers
    columns: *common_cols
"""
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    proc = write_yaml(path, "--data", payload({"modelName": "customers", "changes": {"id": "Their key", "email": "Mail"}}))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert path.read_text(encoding="utf-8") == replace_block(
        schema, "  - name: customers\n    columns: *common_cols\n",
        "  - name: customers\n    columns:\n      - name: id\n        description: Their key # the key\n"
        "      - name: email\n        description: Mail\n")


def test_node_holding_a_merge_key_shared_with_other_models_is_refused(tmp_path):
    """A shared node that holds a merge key would not keep it in a copy: the
    edit is refused, naming the model, and the file stays as it was."""
    schema = """\
version: 2
tested: &tested
  data_tests: [unique, not_null]
key_columns: &key_columns
  - <<: *tested
    name: id
models:
  - name: orders
    columns: *key_columns
  - name: customers
    columns: *key_columns
"""
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    proc = write_yaml(path, "--data", payload({"modelName": "customers", "changes": {"id": "Key"}}))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert 'ValueError: write-yaml: model "customers" shares what the edit changes with other entries' in proc.stderr
    assert path.read_text(encoding="utf-8") == schema
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


@pytest.mark.parametrize("ending", ["...\n# after the end of the document\n\n# and more\n", "...\n",
                                    "... # a note on the marker\n", "...\n# no line end at the end"],
                         ids=["comments after the marker", "marker alone", "comment on the marker", "no final line end"])
def test_document_end_marker_and_what_follows_it_are_kept(tmp_path, ending):
    path = tmp_path / "schema.yml"
    path.write_text("version: 2\nmodels:\n  - name: orders\n" + ending, encoding="utf-8")
    proc = write_yaml(path, "--data", payload({"modelName": "orders", "description": "Orders", "changes": {}}))
    assert proc.returncode == 0, proc.stderr[-2000:]
    kept = ending if ending.endswith("\n") else ending + "\n"
    assert path.read_text(encoding="utf-8") == "version: 2\nmodels:\n  - name: orders\n    description: Orders\n" + kept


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
    "model entry without name": (GOOD, "models:\n  - description: x\n  - name: customers\n", "KeyError: 'name'"),
    "columns not a sequence": (GOOD, "models:\n  - name: customers\n    columns: 5\n", "TypeError"),
    "column entry not a mapping": (GOOD, "models:\n  - name: customers\n    columns: [first_name]\n",
                                   "AttributeError"),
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


def test_failure_while_writing_leaves_the_file(tmp_path, monkeypatch):
    from velloquin.cli.modify_yaml import modify_yaml
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")

    def disk_full(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "fsync", disk_full)
    with pytest.raises(OSError, match="No space left on device"):
        modify_yaml(str(path), GOOD)
    assert path.read_text(encoding="utf-8") == SCHEMA
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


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


# ---------------------------------------------------------------------------
# What dbt reads back: dbt loads schema files with PyYAML (YAML 1.1), so every
# scalar must mean to that reader what it meant before the edit, or what the
# payload said.


def yaml_double_quoted(text):
    """`text` as a YAML double-quoted scalar, line-break characters escaped."""
    return json.dumps(text, ensure_ascii=False).replace("\u2028", "\\u2028").replace("\x85", "\\x85")


def dbt_reads(path):
    from dbt.clients.yaml_helper import load_yaml_text
    return load_yaml_text(path.read_text(encoding="utf-8"))


# Texts that a YAML 1.1 reader takes for something else when they stand unquoted.
TRICKY_TEXTS = {
    "yes": "yes", "no": "No", "on": "on", "off": "OFF", "y": "y", "n": "n", "true": "True",
    "time": "12:30", "sexagesimal float": "190:20:30.15", "octal-looking": "010", "1.2 octal": "0o10",
    "hex": "0x1F", "binary": "0b11", "underscores": "1_000", "signed": "+12", "float": "1.5", "dot float": ".5",
    "exponent": "6.8e+5", "no-dot exponent": "1e3", "infinity": "-.Inf", "not a number": ".NaN", "tilde": "~",
    "null": "Null", "empty": "", "date": "2001-12-14", "timestamp": "2001-12-14 21:59:43.10 -5", "merge": "<<",
    "value": "=", "non-ASCII": "Gr\u00fc\u00dfe \u2013 caf\u00e9 \U0001F600", "double space": "a  b",
    "line separator": "one\u2028two", "next line": "one\x85two", "tab and backslash": "\tmatches ^\\d{3}",
    "quotes": "it's \"quoted\": yes", "newlines": "first line\n\nsecond line\n",
}


@pytest.mark.parametrize("text", list(TRICKY_TEXTS.values()), ids=list(TRICKY_TEXTS))
def test_payload_text_reads_back_as_sent(tmp_path, text):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    # A new model named by the text, and an existing one: names, descriptions
    # and column names all come from the payload.
    for model in (text, "orders"):
        proc = write_yaml(path, "--data", payload({"modelName": model, "description": text,
                                                   "changes": {text: text, "plain": text}}))
        assert proc.returncode == 0, proc.stderr
    models = dbt_reads(path)["models"]
    for model in (text, "orders"):
        entry = next(m for m in models if m["name"] == model and type(m["name"]) is str)
        assert entry["description"] == text and type(entry["description"]) is str
        assert [c for c in entry["columns"]] == [{"name": text, "description": text},
                                                 {"name": "plain", "description": text}]


def folding_backslashes():
    """Long texts whose backslash sits at every column around the line width."""
    return {f"c{n}": "x" * n + "\\d{3} and \\\\ then more words" for n in range(50, 90)}


def test_untouched_entries_mean_what_they_meant(tmp_path):
    values = list(TRICKY_TEXTS.values())
    quoted = "\n".join(f"                - {yaml_double_quoted(v)}" for v in values)
    single = "\n".join(f"                - '{v}'" for v in values if "\n" not in v and "'" not in v
                       and v.isprintable())
    plain = "[yes, no, on, Off, 12:30, 190:20:30.15, 010, 0o10, 0x1F, 0b11, 1_000, +12, -0, 1.5, .5, 6.8e+5, 1e3, " \
            "-.Inf, ~, Null, 2001-12-14, 2001-12-14 21:59:43.10 -5, y, n]"
    long = "\n".join(f"      - name: {name}\n        description: {yaml_double_quoted(text)}"
                     for name, text in folding_backslashes().items())
    schema = (
        "version: 2\nmodels:\n  - name: orders\n  - name: customers\n"
        "    description: \"ends with a backslash at the fold \\\\d{3} \\\\ and more text to reach the width\"\n"
        "    columns:\n      - name: status\n        tests:\n          - accepted_values:\n"
        f"              values:\n{quoted}\n{single}\n"
        f"          - accepted_values:\n              values: {plain}\n"
        f"{long}\n"
    )
    path = tmp_path / "schema.yml"
    path.write_text(schema, encoding="utf-8")
    before = dbt_reads(path)
    proc = write_yaml(path, "--data", payload({"modelName": "orders", "description": "Orders", "changes": {}}))
    assert proc.returncode == 0, proc.stderr
    after = dbt_reads(path)
    assert after["models"][0] == {"name": "orders", "description": "Orders"}
    assert after["models"][1] == before["models"][1]  # every value, type and text alike


def test_long_payload_texts_are_never_folded_into_other_texts(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    changes = {name: "\t" + text for name, text in folding_backslashes().items()}  # a tab: double quotes
    changes.update({f"s{n}": "x" * n + "  two spaces" for n in range(50, 90)})
    proc = write_yaml(path, "--data", payload({"modelName": "wide", "changes": changes}))
    assert proc.returncode == 0, proc.stderr
    wide = dbt_reads(path)["models"][-1]
    assert {c["name"]: c["description"] for c in wide["columns"]} == changes


# ---------------------------------------------------------------------------
# Payloads of the wrong kind, concurrent edits, ownership, interrupts


BAD_PAYLOADS = {
    "modelName null": ({"modelName": None, "changes": {}}, '"modelName" must be a string, not null'),
    "modelName number": ({"modelName": 3, "changes": {}}, '"modelName" must be a string, not a number'),
    "modelName object": ({"modelName": {"a": 1}, "changes": {}}, '"modelName" must be a string, not an object'),
    "modelName array": ({"modelName": ["orders"], "changes": {}}, '"modelName" must be a string, not an array'),
    "description number": ({"modelName": "orders", "description": 1.5, "changes": {}},
                           '"description" must be a string or null, not a number'),
    "description boolean": ({"modelName": "orders", "description": True, "changes": {}},
                            '"description" must be a string or null, not a boolean'),
    "column description array": ({"modelName": "orders", "changes": {"id": ["x"]}},
                                 'the description of column "id" must be a string or null, not an array'),
    "deeply nested column description": ({"modelName": "orders", "changes": {"id": deeply_nested(600)}},
                                         'the description of column "id" must be a string or null, not an array'),
    "lone surrogate in description": ('{"modelName": "orders", "description": "cut \\ud83d", "changes": {}}',
                                      '"description" is not valid Unicode text'),
    "lone surrogate in model name": ('{"modelName": "\\udc00", "changes": {}}', '"modelName" is not valid Unicode text'),
    "lone surrogate in column name": ('{"modelName": "orders", "changes": {"\\ud800x": "d"}}',
                                      'a column name is not valid Unicode text'),
    "lone surrogate in column description": ('{"modelName": "orders", "changes": {"id": "\\ude00"}}',
                                             'the description of column "id" is not valid Unicode text'),
}


@pytest.mark.parametrize("obj,message", list(BAD_PAYLOADS.values()), ids=list(BAD_PAYLOADS))
def test_payload_of_the_wrong_kind_is_refused(tmp_path, obj, message):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    data = b64(obj.encode("ascii")) if isinstance(obj, str) else payload(obj)
    proc = write_yaml(path, "--data", data)
    assert proc.returncode == 1 and proc.stdout == ""
    assert f"write-yaml payload: {message}" in proc.stderr, proc.stderr[-2000:]
    assert path.read_text(encoding="utf-8") == SCHEMA
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


def test_concurrent_edits_of_one_file_all_land(tmp_path):
    path = tmp_path / "schema.yml"
    # A file large enough that two edits overlap in time.
    path.write_text("version: 2\nmodels:\n" + "".join(
        f"  - name: m{i}\n    description: model {i}\n    columns:\n      - name: id\n        description: key\n"
        for i in range(600)), encoding="utf-8")
    env = {**os.environ, "DO_NOT_TRACK": "1"}
    for round_ in range(4):
        procs = [subprocess.Popen([sys.executable, "-m", "velloquin", "write-yaml", "--yaml-file-path", str(path),
                                   "--data", payload({"modelName": f"m{k}", "description": f"round {round_}",
                                                      "changes": {}})],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for k in (1, 2, 3)]
        for p in procs:
            _, err = p.communicate(timeout=300)
            assert p.returncode == 0, err
        models = dbt_reads(path)["models"]
        assert [models[k]["description"] for k in (1, 2, 3)] == [f"round {round_}"] * 3, f"round {round_}"
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                                reason="needs root and setpriv to play another user")

# Root without the capabilities that let it write any file and give files away:
# file permissions then apply to it as to the owner of a file.
AS_PLAIN_OWNER = ["setpriv", "--bounding-set=-dac_override,-chown,-fowner", "--inh-caps=-dac_override,-chown,-fowner"]


def write_yaml_as(prefix, path, data):
    env = {**os.environ, "DO_NOT_TRACK": "1"}
    return subprocess.run([*prefix, sys.executable, "-m", "velloquin", "write-yaml", "--yaml-file-path", str(path),
                           "--data", data], env=env, capture_output=True, text=True, timeout=300)


@needs_root
def test_owner_group_and_mode_are_kept(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o664)
    proc = write_yaml(path, "--data", payload({"modelName": "orders", "description": "Owned", "changes": {}}))
    assert proc.returncode == 0, proc.stderr
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o664)
    assert "    description: Owned\n" in path.read_text(encoding="utf-8")


@needs_root
def test_file_the_caller_may_not_replace_is_refused(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    os.chmod(path, 0o444)  # read-only for its owner
    before = path.stat()
    proc = write_yaml_as(AS_PLAIN_OWNER, path, payload({"modelName": "orders", "description": "x", "changes": {}}))
    assert proc.returncode == 1
    assert "PermissionError: [Errno 13] Permission denied" in proc.stderr, proc.stderr[-2000:]
    assert path.read_text(encoding="utf-8") == SCHEMA
    after = path.stat()
    assert (after.st_ino, after.st_uid, after.st_mode) == (before.st_ino, before.st_uid, before.st_mode)
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


@needs_root
@pytest.mark.parametrize("mode, group", [(0o664, 0), (0o666, 65534)], ids=["group may write", "everyone may write"])
def test_file_of_another_user_the_caller_may_write_takes_the_edit(tmp_path, mode, group):
    """A new file could not be given the owner of the file: the edit is written
    over the file itself, which keeps its owner, group and mode."""
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA, encoding="utf-8")
    os.chown(path, 65534, group)
    os.chmod(path, mode)
    before = path.stat()
    proc = write_yaml_as(AS_PLAIN_OWNER, path, payload({"modelName": "orders", "description": "x", "changes": {}}))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert path.read_text(encoding="utf-8") == replace_block(
        SCHEMA, "      materialized: table\n", "      materialized: table\n    description: x\n")
    after = path.stat()
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert sorted(os.listdir(tmp_path)) == ["schema.yml"]


@needs_root
@pytest.mark.parametrize("description, free_pages", [(3000, 2), (20000, 8), (3000, 4)],
                         ids=["disk fills within one buffer", "disk fills after several buffers", "disk with room"])
def test_full_disk_while_another_users_file_is_written_in_place_leaves_it_whole(small_disk, description, free_pages):
    """The new text of another user's file is made beside it (which fits),
    then written over the file; the disk fills up part-way through that: the
    file is put back byte for byte, the failure ends the command (status 1)."""
    path = small_disk / "schema.yml"
    old = "version: 2\nmodels:\n" + "".join(f"  - name: m{i}\n    description: text of model {i}\n"
                                            for i in range(60))
    path.write_text(old, encoding="utf-8")  # one page
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o666)
    before = path.stat()
    leave_free_pages(small_disk, free_pages)
    proc = write_yaml_as(AS_PLAIN_OWNER, path, payload({"modelName": "m0", "description": "y" * description,
                                                        "changes": {}}))
    if free_pages == 4:
        assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr[-2000:]
        assert dbt_reads(path)["models"][0] == {"name": "m0", "description": "y" * description}
        assert path.read_text(encoding="utf-8").endswith("  - name: m59\n    description: text of model 59\n")
    else:
        assert (proc.returncode, proc.stdout) == (1, ""), proc.stderr[-2000:]
        assert "OSError: [Errno 28] No space left on device" in proc.stderr, proc.stderr[-2000:]
        assert path.read_text(encoding="utf-8") == old
    after = path.stat()
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert sorted(os.listdir(small_disk)) == ["filler", "schema.yml"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupt_leaves_old_or_new_file_and_no_temporary_file(tmp_path, signum):
    path = tmp_path / "schema.yml"
    original = "version: 2\nmodels:\n" + "".join(
        f"  - name: m{i}\n    description: \"{'long text ' * 20}\"\n" for i in range(2000))
    path.write_text(original, encoding="utf-8")
    data = payload({"modelName": "m0", "description": "edited", "changes": {}})
    env = {**os.environ, "DO_NOT_TRACK": "1"}
    command = [sys.executable, "-m", "velloquin", "write-yaml", "--yaml-file-path", str(path), "--data", data]
    start = time.monotonic()
    subprocess.run(command, env=env, check=True, capture_output=True, timeout=300)
    duration = time.monotonic() - start
    path.write_text(original, encoding="utf-8")
    for k in range(8):
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Spread over the second half of a run, where the file is written.
        time.sleep(duration * (0.4 + 0.7 * k / 8))
        proc.send_signal(signum)
        proc.wait(timeout=300)
        assert sorted(os.listdir(tmp_path)) == ["schema.yml"], f"after a signal at trial {k}"
        text = path.read_text(encoding="utf-8")
        assert text == original or dbt_reads(path)["models"][0] == {"name": "m0", "description": "edited"}
        path.write_text(original, encoding="utf-8")

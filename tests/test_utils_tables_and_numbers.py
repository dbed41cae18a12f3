"""One-line HTML tables from pandas frames, and significant-digit rounding."""
import math

import numpy as np
import pandas as pd
import pytest

from velloquin.cli.utils.dataframes import fix_multiline_df_cells, generate_html_table
from velloquin.cli.utils.numbers import adjusted_round


@pytest.fixture
def frame():
    return pd.DataFrame({"name": ["first\nsecond", "plain", None], "seconds": [1.5, np.nan, 3.0]},
                        index=["row\none", "r2", "r3"])


def test_fix_multiline_cells_in_place(frame):
    assert fix_multiline_df_cells(frame) is None
    assert frame.loc["row\none", "name"] == "first<br />second"
    fix_multiline_df_cells(frame, html=True)          # nothing left to replace
    assert frame.loc["row\none", "name"] == "first<br />second"
    other = pd.DataFrame({"t\nx": ["a\nb"], "n": [1]})
    fix_multiline_df_cells(other, html=True)
    assert other.iloc[0, 0] == "a<br>b" and list(other.columns) == ["t\nx", "n"] and other.iloc[0, 1] == 1


# One line; line feeds of text cells as <br>, a missing number blank, markup unescaped.
EXPECTED_HTML = {
    False: '<table class="dataframe"><thead><tr style="text-align: right;"><th>name</th><th>seconds</th></tr>'
           '</thead><tbody><tr><td>first<br>second</td><td>1.5</td></tr><tr><td>plain</td><td></td></tr>'
           '<tr><td>None</td><td>3.0</td></tr></tbody></table>',
    True: '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>name</th><th>seconds</th>'
          '</tr></thead><tbody><tr><th>row\\none</th><td>first<br>second</td><td>1.5</td></tr><tr><th>r2</th>'
          '<td>plain</td><td></td></tr><tr><th>r3</th><td>None</td><td>3.0</td></tr></tbody></table>',
}


@pytest.mark.parametrize("index", [False, True])
def test_generate_html_table(frame, index):
    assert generate_html_table(frame, index=index) == EXPECTED_HTML[index]
    assert frame.loc["row\none", "name"] == "first<br>second"          # the caller's frame changed


def test_generate_html_table_default_has_no_index(frame):
    assert "<th>r2</th>" not in generate_html_table(frame)


@pytest.mark.parametrize("x, sig, expected", [
    (0.0, 2, 0), (0, 2, 0),
    (123.456, 2, 123.0), (100.4, 2, 100.0), (100, 2, 100), (99.96, 2, 100.0), (12.345, 2, 12.0),
    (5.55, 2, 5.5), (2.675, 2, 2.7), (0.012345, 2, 0.012), (1234, 2, 1234), (12345, 2, 12345),
    (-12345, 2, -12000), (-0.5, 2, -0.5), (45.678, 2, 46.0),
    (12.345, 1, 12.0), (5.67, 1, 6.0), (0.1234, 1, 0.1), (10.5, 1, 10.0), (10.0, 1, 10.0),
    (0.0567, 1, 0.06), (9.5, 1, 10.0),
])
def test_adjusted_round(x, sig, expected):
    got = adjusted_round(x, sig)
    assert got == expected
    assert type(got) is type(expected)        # 0 stays an int, floats stay floats
    assert str(got) == str(expected)


def test_adjusted_round_default_sig_and_odd_values():
    assert adjusted_round(12.345) == 12.0
    assert adjusted_round(math.inf) == math.inf
    with pytest.raises(ValueError):
        adjusted_round(math.nan)
    with pytest.raises(OverflowError):
        adjusted_round(-math.inf)
    with pytest.raises(TypeError):
        adjusted_round("12")

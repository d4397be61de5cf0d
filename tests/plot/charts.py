"""membw-plot loaded into a test's own process, to read the figures it
draws: the script, the stored results, and the figure of one document."""
import importlib.machinery
import importlib.util
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "plot", "membw-plot")
FIXTURES = os.path.join(HERE, "..", "sweep", "fixtures")
TIMEOUT = 120


def load_script():
    loader = importlib.machinery.SourceFileLoader("membw_plot", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("membw_plot", loader))
    loader.exec_module(module)
    return module


plot = load_script()


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as stream:
        return json.load(stream)


def figure_of(document, *options):
    arguments = plot.parse_arguments([*options, "-", "chart.png"])
    if document.get("program") == "membw-latency":
        return plot.draw_latency(arguments, plot.check_latency_result("-", document))
    return plot.draw(arguments, plot.check_result("-", document))

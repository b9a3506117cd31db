"""A template that proposes nothing.

The agent session runs a package template until it has evaluated the number
of candidates asked for, and stops that search there; the submissions of
its passing candidates may still be queued or waiting for their status. A
search with this template evaluates nothing and finishes them: a new search
takes over the data directory's submission queue and polls what was sent.
Loaded by name (`template`) from this file, as the background worker loads
a template file.
"""


def template(ctx):
    return
    yield  # a generator that ends at once

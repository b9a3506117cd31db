"""Switch and last plan of the evaluator's native driver.

``enabled`` (read at the start of every evaluation) lets the evaluator run
operators whose kernels are native without a Python call per row; set it to
False to force every operator onto the Python call path. ``last_plan`` lists
the node paths that the last evaluation ran natively; ``last_unlocked_rows``
how many of its rows ran with the interpreter lock released (every node
native, the whole row in C++).
"""

enabled = True
last_plan = []
last_unlocked_rows = 0

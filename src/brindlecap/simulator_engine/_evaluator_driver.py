"""Switch and last plan of the evaluator's native driver.

``enabled`` (read at the start of every evaluation) lets the evaluator run
operators whose kernels are native without a Python call per row; set it to
False to force every operator onto the Python call path. ``last_plan`` lists
the node paths that the last evaluation ran natively.
"""

enabled = True
last_plan = []

"""Group-operator support: the class factory and group extraction."""

"""Cost engines of the simulator, registered by name through the engine catalogue."""

"""Local services over the agent's own state directory."""

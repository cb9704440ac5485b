"""Native runners for the BirdNET classifiers (modules ``bn3`` and ``bn24``)."""

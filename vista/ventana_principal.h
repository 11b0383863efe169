#pragma once

#include <QMainWindow>

class VentanaPrincipal : public QMainWindow {
    Q_OBJECT
public:
    explicit VentanaPrincipal(QWidget *parent = nullptr);
};

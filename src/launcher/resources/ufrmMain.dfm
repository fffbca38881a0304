object frmMain: TfrmMain
  Left = 295
  Top = 503
  BorderStyle = bsNone
  Caption = 'frmMain'
  ClientHeight = 332
  ClientWidth = 703
  Color = clBtnFace
  Font.Charset = GB2312_CHARSET
  Font.Color = clWindowText
  Font.Height = -12
  Font.Name = #23435#20307
  Font.Style = []
  FormStyle = fsStayOnTop
  OldCreateOrder = False
  Position = poScreenCenter
  PixelsPerInch = 96
  TextHeight = 12
  object imgTavi: TImage
    Left = 0
    Top = 0
    Width = 703
    Height = 332
    Align = alClient
    AutoSize = True
    Center = True
    Picture.Resource = 'background.jpg'
    Stretch = True
    OnMouseDown = imgTaviMouseDown
  end
  object alAction: TActionList
    Left = 408
    Top = 80
    object actOrbinet: TAction
      OnExecute = actOrbinetExecute
    end
    object actDemo: TAction
      OnExecute = actDemoExecute
    end
    object actClose: TAction
      OnExecute = actCloseExecute
    end
  end
  object sbLoadOrbinets: TSpeedButton
    Left = 87
    Top = 113
    Width = 140
    Height = 22
    Cursor = crHandPoint
    Action = actOrbinet
    Flat = True
    Glyph.Resource = 'button1.bmp'
  end
  object sbLoadDemo: TSpeedButton
    Left = 87
    Top = 152
    Width = 140
    Height = 22
    Cursor = crHandPoint
    Action = actDemo
    Flat = True
    Glyph.Resource = 'button2.bmp'
  end
  object sbExit: TSpeedButton
    Left = 87
    Top = 192
    Width = 140
    Height = 22
    Cursor = crHandPoint
    Action = actClose
    Flat = True
    Glyph.Resource = 'button3.bmp'
  end
end
